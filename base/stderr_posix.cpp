/*
 * Writes text straight to the standard error descriptor, cutting off the part already taken after
 * each short write.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/stderr.h"

namespace qk {

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t w = ::write(STDERR_FILENO, text.data(), text.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      // The rest of the text is dropped without a report.
      return;
    }
    text.remove_prefix(static_cast<size_t>(w));
  }
}

void writeStderrWithin(std::string_view text, std::chrono::milliseconds limit) {
  // Fixed once, so that interruptions and short writes use up the same limit instead of starting
  // it again.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!text.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a millisecond left counts as none.
    if (left.count() <= 0) return;
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) return;
    ssize_t w = ::write(STDERR_FILENO, text.data(), text.size());
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(w));
  }
}

}  // namespace qk
