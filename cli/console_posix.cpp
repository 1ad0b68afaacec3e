/*
 * Writes straight to the standard output descriptor, past stdio's buffers.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "cli/console.h"

namespace qk::cli {

bool isTTY() {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

void writeStdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    // Interrupted before any byte was written, so try again.
    if (n < 0 && errno == EINTR) continue;
    // With SIGPIPE ignored, a closed pipe ends up here.
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace qk::cli
