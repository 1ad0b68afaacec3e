#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/local_time.h"
#include "base/stderr.h"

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
  const std::tm tm = localTime(unixSeconds);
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

void startLog() { (void)openProcessLog(); }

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
