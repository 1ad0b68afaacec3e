// A stop request wakes a sleeper at once, however the two threads interleave; the
// woken thread must never be held up in its own clean-up (the join then returns).
#include "base/stop_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qk {
namespace {

using namespace std::chrono_literals;

TEST(StopSignal, WakesASleeperAtOnceEveryTime) {
  // Requests that land before, during and after the sleeper starts its day-long
  // sleep; each join returns only when the request ended it.
  for (int i = 0; i < 300; ++i) {
    StopSignal stop;
    std::atomic<bool> started{false};
    bool stopped = false;
    std::thread sleeper([&] {
      started = true;
      stopped = stop.sleepUntil(std::chrono::steady_clock::now() + 24h);
    });
    if (i % 3 != 0)
      while (!started) std::this_thread::yield();
    if (i % 3 == 2) std::this_thread::sleep_for(1ms);
    stop.request();
    sleeper.join();
    ASSERT_TRUE(stopped) << "round " << i;
  }
}

TEST(StopSignal, DeadlineWithoutRequestAndLastingRequest) {
  StopSignal stop;
  EXPECT_FALSE(stop.sleepUntil(std::chrono::steady_clock::now() + 5ms));
  EXPECT_FALSE(stop.requested());
  stop.request();
  EXPECT_TRUE(stop.requested());
  EXPECT_TRUE(stop.sleepUntil(std::chrono::steady_clock::now() + 24h));
}

}  // namespace
}  // namespace qk
