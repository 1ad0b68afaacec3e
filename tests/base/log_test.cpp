// The standard log: the queue of whole lines in front of a sink that may block
// (order kept, drops counted in the next line that gets in, flush and close
// bounded), and fatal in a child process, whose lines and status are what a user
// sees.
#include "base/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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
  const auto start = std::chrono::steady_clock::now();
  for (const char* line : {"b\n", "c\n", "d\n", "e\n", "f\n"}) q.push(line);  // e and f: full
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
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

// Runs body in a child process whose standard error is errFd; returns its exit
// status, or -1 when it is still running after the limit (then it is killed).
template <class Body>
int inChild(int errFd, std::chrono::seconds limit, Body body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(errFd, STDERR_FILENO);
    body();
    _exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LogTest, FatalComesAfterTheLinesBeforeIt) {
  char path[] = "/tmp/qk-log-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(inChild(fd, 10s,
                    [] {
                      for (int i = 0; i < 1000; ++i) logLine("line " + std::to_string(i));
                      fatal("server stopped: the end");
                    }),
            1);
  ::close(fd);
  std::ifstream in(path);
  std::string line;
  int n = 0;
  const std::regex form(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))");
  std::smatch m;
  while (std::getline(in, line)) {
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    EXPECT_EQ(m[1], n < 1000 ? "line " + std::to_string(n) : "server stopped: the end");
    ++n;
  }
  EXPECT_EQ(n, 1001);
  ::unlink(path);
}

// With standard error a pipe nobody reads, logging goes on without blocking and
// fatal still ends the process, in bounded time.
TEST(LogTest, StalledStandardErrorBlocksNeitherLoggingNorFatal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(inChild(fds[1], 15s,
                    [] {
                      for (int i = 0; i < 20000; ++i) logLine("filling " + std::to_string(i));
                      fatal("the last word");
                    }),
            1);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace qk
