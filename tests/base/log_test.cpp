// The standard log: the queue of whole lines in front of a sink that may block
// (order kept, drops counted in the next line that gets in, flush and close
// bounded).
#include "base/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

namespace qk {
namespace {

using namespace std::chrono_literals;

// A sink that records lines and, while closed, holds the writer inside it.
class GatedSink {
 public:
  void write(std::string_view line) {
    std::unique_lock<std::mutex> lock(mu_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    lines_.emplace_back(line);
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until the writer has entered the sink n times.
  bool entered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return entered_ >= n; });
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int entered_ = 0;
  std::vector<std::string> lines_;
};

TEST(LineQueueTest, StalledSinkDropsAndCountsButNeverBlocksPush) {
  GatedSink sink;
  LineQueue q(6, [&sink](std::string_view l) { sink.write(l); });
  q.push("a\n");
  ASSERT_TRUE(sink.entered(1));  // the writer holds "a" and waits
  // The sink stays shut until open() below: a push that waited for it would never
  // return (ctest's time limit reports the hang).
  for (const char* line : {"b\n", "c\n", "d\n", "e\n", "f\n"}) q.push(line);  // e and f: full
  EXPECT_FALSE(q.flush(50ms));  // the sink is stalled

  sink.open();
  EXPECT_TRUE(q.flush(5s));
  q.push("g\n");
  EXPECT_TRUE(q.flush(5s));
  std::vector<std::string> lines = sink.lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0] + lines[1] + lines[2] + lines[3], "a\nb\nc\nd\n");
  EXPECT_TRUE(std::regex_match(
      lines[4], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log: 2 lines dropped\n)")))
      << lines[4];
  EXPECT_EQ(lines[5], "g\n");
}

TEST(LineQueueTest, CloseWritesNothingMore) {
  GatedSink sink;
  sink.open();
  LineQueue q(1024, [&sink](std::string_view l) { sink.write(l); });
  q.push("before\n");
  EXPECT_TRUE(q.close(5s));
  q.push("after\n");
  EXPECT_EQ(sink.lines(), std::vector<std::string>{"before\n"});
}

}  // namespace
}  // namespace qk
