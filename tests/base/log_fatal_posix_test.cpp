// The standard log's fatal in a child process, whose lines and status are what a
// user sees.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "base/log.h"

namespace qk {
namespace {

using namespace std::chrono_literals;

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
