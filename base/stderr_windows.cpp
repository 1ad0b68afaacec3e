#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/stderr.h"

namespace qk {

void writeStderr(std::string_view text) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
  while (!text.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

// A pipe offers no wait for room, so the write runs on a thread of its own, which
// the caller stops waiting for after limit.
void writeStderrWithin(std::string_view text, std::chrono::milliseconds limit) {
  struct Shared {
    std::mutex mu;
    std::condition_variable done;
    bool finished = false;
    std::string text;
  };
  auto shared = std::make_shared<Shared>();
  shared->text.assign(text);
  std::thread([shared] {
    writeStderr(shared->text);
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->finished = true;
    shared->done.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(shared->mu);
  shared->done.wait_for(lock, limit, [&] { return shared->finished; });
}

}  // namespace qk
