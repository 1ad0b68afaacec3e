#include "base/log.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace qk {

namespace {

// About two thousand lines of a hundred bytes: enough for any burst a reader that
// keeps up would see, small enough that a reader that never comes costs little.
constexpr size_t kLogCapacity = 256 * 1024;
// How long fatal and a normal exit wait for queued lines to go out, and how long
// fatal waits to write its own line, before giving up on standard error.
constexpr std::chrono::milliseconds kDrainLimit{2000};
constexpr std::chrono::milliseconds kFatalWriteLimit{1000};

long long nowSeconds() { return static_cast<long long>(std::time(nullptr)); }

// One write per line; loops only on a short write or an interruption.
void writeStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t w = ::write(STDERR_FILENO, line.data(), line.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(w));
  }
}

// As writeStderr, but waits at most limit for standard error to take the line.
void writeStderrWithin(std::string_view line, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!line.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) return;
    ssize_t w = ::write(STDERR_FILENO, line.data(), line.size());
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(w));
  }
}

// The process log, made at the first line. Never destroyed: serving threads may
// log until the process ends.
std::atomic<LineQueue*> processLog{nullptr};
std::once_flag processLogOnce;

LineQueue& openProcessLog() {
  std::call_once(processLogOnce, [] {
    processLog.store(new LineQueue(kLogCapacity, writeStderr));
    // Lines queued just before a normal exit (help, export) still go out.
    std::atexit([] { (void)flushLog(kDrainLimit); });
  });
  return *processLog.load();
}

}  // namespace

std::string logLineText(std::string_view message, long long unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char prefix[64];
  int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line(prefix, static_cast<size_t>(n));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

LineQueue::LineQueue(size_t capacityBytes, Sink sink)
    : capacity_(capacityBytes), sink_(std::move(sink)) {
  writer_ = std::thread([this] { run(); });
}

LineQueue::~LineQueue() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

void LineQueue::push(std::string line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  std::string note;
  if (dropped_ > 0)
    note = logLineText("log: " + std::to_string(dropped_) + " lines dropped", nowSeconds());
  // An empty queue takes any line, so that a long one is not lost for its length.
  if (!lines_.empty() && bytes_ + note.size() + line.size() > capacity_) {
    ++dropped_;
    return;
  }
  dropped_ = 0;
  if (!note.empty()) {
    bytes_ += note.size();
    lines_.push_back(std::move(note));
  }
  bytes_ += line.size();
  lines_.push_back(std::move(line));
  wake_.notify_one();
}

void LineQueue::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return closed_ || stopping_ || !lines_.empty(); });
    if (closed_ || lines_.empty()) break;  // closed, or stopping with nothing left
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    bytes_ -= line.size();
    writing_ = true;
    lock.unlock();
    sink_(line);
    lock.lock();
    writing_ = false;
    if (drained()) idle_.notify_all();
  }
}

bool LineQueue::flush(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return idle_.wait_for(lock, limit, [this] { return drained(); });
}

bool LineQueue::close(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  const bool done = idle_.wait_for(lock, limit, [this] { return drained(); });
  closed_ = true;
  wake_.notify_one();
  return done;
}

void logLine(std::string_view message) {
  openProcessLog().push(logLineText(message, nowSeconds()));
}

bool flushLog(std::chrono::milliseconds limit) {
  LineQueue* log = processLog.load();
  return log == nullptr || log->flush(limit);
}

void fatal(std::string_view message) {
  const std::string line = logLineText(message, nowSeconds());
  // The lines before it go first, as long as standard error takes them; after
  // that nothing else is written, so the fatal line is the last one.
  if (LineQueue* log = processLog.load()) (void)log->close(kDrainLimit);
  writeStderrWithin(line, kFatalWriteLimit);
  std::_Exit(1);
}

}  // namespace qk
