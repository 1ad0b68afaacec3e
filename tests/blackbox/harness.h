// Helpers for tests that run the built qkserv binary: run to exit capturing output,
// start a server on a free loopback port, and a raw-socket HTTP client. Every wait
// is bounded. Header-only so any test area can include it.
//
// The program under test comes from the environment, so that the same tests run
// the Linux program or the Windows one under Wine:
//   QKSERV           the program (default: the qkserv this binary was built with);
//   QKSERV_LAUNCHER  words put in front of it, split at spaces (no quoting), for
//                    example "/src/cmake/wine-run.sh /tmp/prefix". The launcher
//                    must end by exec'ing the program, so that the PID the tests
//                    hold (and kill) is the program's own.
// A program whose name ends in ".exe" is a Windows program (windowsProgram()):
// tests expect Windows behaviour from it where Windows defines another one. The
// tests run on Linux, so a Windows program here always runs under Wine; where
// Wine 8 itself differs from Windows, docs/wine.md shows how, and the case is
// skipped with "Wine 8: ..." as the reason.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qktest {

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Bytes that differ from one offset to the next, so that a misplaced region shows.
inline std::string pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// A fresh empty directory under the system's temp dir, removed on destruction.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qktest-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
    (void)!std::system(cmd.c_str());
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Absolute, so that a test may start the program in another working directory.
inline const std::string& programPath() {
  static const std::string path = [] {
    const char* env = std::getenv("QKSERV");
    return std::filesystem::absolute(env != nullptr && *env != '\0' ? env : QK_BINARY).string();
  }();
  return path;
}

inline const std::vector<std::string>& launcherWords() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    const char* env = std::getenv("QKSERV_LAUNCHER");
    std::istringstream in(env != nullptr ? env : "");
    for (std::string word; in >> word;) w.push_back(word);
    if (!w.empty() && w[0].find('/') != std::string::npos)
      w[0] = std::filesystem::absolute(w[0]).string();
    return w;
  }();
  return words;
}

inline bool windowsProgram() {
  std::string name = programPath();
  if (name.size() < 4) return false;
  std::string ext = name.substr(name.size() - 4);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".exe";
}

// The path of one of the tests' files as the program under test names it in what
// it prints: the Linux program as given; the Windows program by the Windows name
// under Wine, which maps the Unix root to drive Z: ("/tmp/x" is "Z:\tmp\x").
inline std::string hostPath(const std::string& unixPath) {
  if (!windowsProgram()) return unixPath;
  std::string p = "Z:" + unixPath;
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

// A launcher (Wine) takes its time to start the program.
inline std::chrono::milliseconds startLimit() {
  return launcherWords().empty() ? std::chrono::seconds(4) : std::chrono::seconds(30);
}

// The launcher's words, the program and args; for execvp in a child.
inline std::vector<std::string> commandLine(const std::vector<std::string>& args) {
  std::vector<std::string> line = launcherWords();
  line.push_back(programPath());
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

// Replaces the calling child with a command line's program (built before the
// fork, so the child only copies pointers); never returns.
[[noreturn]] inline void execLine(std::vector<std::string>& line) {
  std::vector<char*> argv;
  for (std::string& a : line) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  _exit(127);
}

struct RunResult {
  int status = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
};

inline pid_t spawn(const std::vector<std::string>& args, const std::string& cwd,
                   const std::string& outPath, const std::string& errPath) {
  std::vector<std::string> line = commandLine(args);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    execLine(line);
  }
  return pid;
}

inline int waitStatus(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Wine 8 now and then reports a program that ended by itself as killed by
// SIGKILL: its timer for the Unix process of an ended Windows process fires
// before that process is gone, which a loaded machine makes likelier
// (docs/wine.md). The exit status is lost then; such a run is repeated.
inline bool wineLostExitStatus(int status) { return windowsProgram() && status == 128 + SIGKILL; }
constexpr int kRunAttempts = 4;

// Runs qkserv with args in cwd until it exits (killed after the limit).
inline RunResult runQkserv(const std::vector<std::string>& args, const std::string& cwd = "",
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  RunResult r;
  for (int attempt = 0; attempt < kRunAttempts; ++attempt) {
    TempDir io;
    pid_t pid = spawn(args, cwd, io / "out", io / "err");
    r.status = waitStatus(pid, limit);
    r.out = readFile(io / "out");
    r.err = readFile(io / "err");
    if (!wineLostExitStatus(r.status)) break;
  }
  return r;
}

inline int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

inline int connectLoopback(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// A running qkserv on a free loopback port; killed on destruction.
class Server {
 public:
  Server(std::vector<std::string> args, const std::string& cwd = "") {
    port_ = freePort();
    args.insert(args.begin(), {"-port", std::to_string(port_)});
    pid_ = spawn(args, cwd, io_ / "out", io_ / "err");
    const auto deadline = std::chrono::steady_clock::now() + startLimit();
    while (std::chrono::steady_clock::now() < deadline) {  // for the port to open
      int s = connectLoopback(port_);
      if (s >= 0) {
        ::close(s);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string out() const { return readFile(io_ / "out"); }
  std::string err() const { return readFile(io_ / "err"); }

 private:
  TempDir io_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Sends bytes, then reads until the peer closes or nothing arrives for idleMs;
// closed (when given) tells which of the two ended it. The first byte gets at least
// 5 s: a server under load (or under Wine) may take longer than idleMs to start a
// reply, and only the silence after a reply has begun says that it is complete.
inline std::string exchange(int port, const std::string& request, int idleMs = 300,
                            bool* closed = nullptr) {
  if (closed != nullptr) *closed = false;
  int s = connectLoopback(port);
  if (s < 0) return "<connect failed>";
  size_t off = 0;
  while (off < request.size()) {
    ssize_t n = ::send(s, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string got;
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, got.empty() ? std::max(idleMs, 5000) : idleMs) <= 0) break;
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
    if (std::chrono::steady_clock::now() > deadline) break;
  }
  ::close(s);
  return got;
}

// The value of a header in a raw response head (first match), or "<none>".
inline std::string headerValue(const std::string& response, const std::string& name) {
  size_t end = response.find("\r\n\r\n");
  std::string head = response.substr(0, end);
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string n = line.substr(0, colon);
    if (n.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < n.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(n[i])) !=
          std::tolower(static_cast<unsigned char>(name[i])))
        same = false;
    if (same) return line.substr(colon + 2);
  }
  return "<none>";
}

// Changes the served file v/clip.mp4 below dir in the (i % 8)th of the ways
// a file changes between two requests: rewritten longer or shorter, the same size
// with other bytes, given a new time, replaced by rename, removed, made again,
// written through another link, or its directory moved away and made anew.
// content is then what the file holds; false when the file is left removed.
inline bool changeServedFile(const TempDir& dir, int i, std::string& content) {
  const std::string folder = dir / "v";
  const std::string path = folder + "/clip.mp4";
  switch (i % 8) {
    case 0:  // longer or shorter, written into the same file
      content = pattern(100 + (i * 7) % 300);
      writeFile(path, content);
      break;
    case 1:  // the same size, other bytes
      content[content.size() / 2] ^= 1;
      writeFile(path, content);
      break;
    case 2: {  // a new modification time only
      struct timespec times[2] = {{1000000000 + i, 0}, {1000000000 + i, 0}};
      ::utimensat(AT_FDCWD, path.c_str(), times, 0);
      break;
    }
    case 3:  // replaced by rename
      content = "renamed " + std::to_string(i);
      writeFile(dir / "next", content);
      ::rename((dir / "next").c_str(), path.c_str());
      break;
    case 4:
      ::unlink(path.c_str());
      return false;
    case 5:  // made again
      content = "made again " + std::to_string(i);
      writeFile(path, content);
      break;
    case 6:  // written through another link to it
      ::link(path.c_str(), (dir / "link").c_str());
      content = "through a link " + std::to_string(i);
      writeFile(dir / "link", content);
      ::unlink((dir / "link").c_str());
      break;
    case 7:  // its directory moved away and made anew
      ::rename(folder.c_str(), (dir / "old").c_str());
      ::mkdir(folder.c_str(), 0755);
      content = "in a new folder " + std::to_string(i);
      writeFile(path, content);
      std::filesystem::remove_all(dir / "old");
      break;
  }
  return true;
}

// t as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
inline std::string httpDate(time_t t) {
  struct tm tm;
  ::gmtime_r(&t, &tm);
  char buf[64];
  ::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

inline std::string bodyOf(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

}  // namespace qktest
