// Standard output a pipe whose reader has gone (a launcher that closed it, or
// "qkserv -h | true"): every text written there is lost, and nothing else changes:
// help still exits 0, an option error 2, the export writes its files, and the
// server serves.
#include <gtest/gtest.h>

#include <filesystem>

#include "blackbox/harness.h"

namespace {

using namespace qktest;

// Starts qkserv with standard output the write end of a pipe whose read end is
// already closed, and standard error into errPath.
pid_t spawnWithClosedStdout(const std::vector<std::string>& args, const std::string& errPath) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  ::close(fds[0]);
  std::vector<std::string> line = commandLine(args);
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(fds[1], 1);
    ::dup2(err, 2);
    ::close(fds[1]);
    execLine(line);
  }
  ::close(fds[1]);
  return pid;
}

TEST(ClosedStdout, HelpOptionErrorAndExportKeepTheirStatuses) {
  TempDir dir, io;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x\n"},  // help follows on standard output
      {{"-writecert", "-dir", dir.path()}, 0, ""},         // brand line, then the files
  };
  for (const Case& c : cases) {
    int status = -1;
    for (int attempt = 0; attempt < kRunAttempts; ++attempt) {
      pid_t pid = spawnWithClosedStdout(c.args, io / "err");
      ASSERT_GT(pid, 0);
      status = waitStatus(pid, std::chrono::seconds(20));
      if (!wineLostExitStatus(status)) break;
    }
    EXPECT_EQ(status, c.status) << c.args[0];
    EXPECT_EQ(readFile(io / "err"), c.err) << c.args[0];
  }
  for (const char* name : {"qkserver.crt", "qkserver.key", "qkserver.pem"})
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / name)) << name;
}

// The brand line, the banner and the two -watch lines all go to the closed pipe
// before serving begins.
TEST(ClosedStdout, ServerStillServes) {
  TempDir root, io;
  writeFile(root / "a.txt", "hello\n");
  const int port = freePort();
  pid_t pid = spawnWithClosedStdout({"-port", std::to_string(port), "-dir", root.path(), "-watch"},
                                    io / "err");
  ASSERT_GT(pid, 0);
  std::string reply = "<no connection>";
  const auto deadline = std::chrono::steady_clock::now() + startLimit();
  while (reply == "<no connection>" && std::chrono::steady_clock::now() < deadline) {
    int s = connectLoopback(port);
    if (s >= 0) {
      ::close(s);
      reply = exchange(port, "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(reply.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(bodyOf(reply), "hello\n");
  int st = 0;
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), 0) << "the server ended";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
