// StopSignal: a stop request that a sleeping background thread wakes up for at once.
//
// Only a mutex and a condition variable. std::stop_token waits are avoided on purpose:
// the wake-up they register is a std::stop_callback, and when it runs on the
// requesting thread the woken sleeper's ~stop_callback waits for it to finish on a
// semaphore. The MinGW-w64 C++ library builds that wait without futexes, and there it
// was seen never to return: the Windows program hung joining a sleeper it had just
// asked to stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qk {

class StopSignal {
 public:
  // Thread-safe; the sleepers wake at once. Lasting: every later sleep returns at once.
  void request() {
    {
      std::lock_guard lock(mu_);
      requested_ = true;
    }
    wake_.notify_all();
  }

  bool requested() const {
    std::lock_guard lock(mu_);
    return requested_;
  }

  // Sleeps until deadline or a stop request; true when stop was requested.
  template <class Clock, class Duration>
  bool sleepUntil(const std::chrono::time_point<Clock, Duration>& deadline) const {
    std::unique_lock lock(mu_);
    return wake_.wait_until(lock, deadline, [this] { return requested_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable wake_;
  bool requested_ = false;
};

}  // namespace qk
