// The standard log: one whole line "YYYY/MM/DD HH:MM:SS message\n" (local time) per
// call, on standard error. logLine never waits for standard error: lines go into a
// bounded queue that one writer thread empties, each line in one write, in the
// order they were queued; fatal writes its line itself. Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace qk {

// The line as it would be written, for a given Unix time (seconds).
std::string logLineText(std::string_view message, long long unixSeconds);

// Queues the line for standard error. When the queue is full (standard error is
// not being read) the line is dropped and counted; the next line that gets in is
// preceded by the line "log: N lines dropped".
void logLine(std::string_view message);

// Starts the log's writer thread now rather than at the first line: a server
// does so before it serves, so that the first line never has to start a thread
// while the process is short of descriptors or memory.
void startLog();

// Waits until every line queued so far has been written, at most limit; false
// when some are still waiting then.
bool flushLog(std::chrono::milliseconds limit);

// Writes the lines already queued (waiting a bounded time for standard error to
// take them), then this line, then ends the process at once with status 1. Before
// any line has been queued (start-up) the line is simply written.
[[noreturn]] void fatal(std::string_view message);

// Whole lines in order, written by a thread of their own through a sink that may
// block; pushing never waits for the sink. The log above is one of these over
// standard error. Thread-safe.
class LineQueue {
 public:
  // Writes one line; may block. Called only on the queue's thread.
  using Sink = std::function<void(std::string_view line)>;

  // capacityBytes bounds the bytes of the lines waiting (the one being written
  // not counted), except that an empty queue takes any one line.
  LineQueue(size_t capacityBytes, Sink sink);
  // Writes what is queued, then stops the thread (waiting for the sink).
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Queues a whole line (ending in a line feed), or drops and counts it when it
  // does not fit; after drops, a line "log: N lines dropped" goes in first.
  void push(std::string line);

  // Waits until everything queued has been written, at most limit; false if not.
  bool flush(std::chrono::milliseconds limit);

  // Waits as flush does, then stops taking lines: later pushes are dropped and
  // the thread writes nothing more. True when everything queued was written.
  bool close(std::chrono::milliseconds limit);

 private:
  void run();
  bool drained() const { return lines_.empty() && !writing_; }

  const size_t capacity_;
  const Sink sink_;
  std::mutex mu_;
  std::condition_variable wake_;  // the writer: lines arrived, or stop
  std::condition_variable idle_;  // flushers: the queue ran empty
  std::deque<std::string> lines_;
  size_t bytes_ = 0;
  uint64_t dropped_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace qk
