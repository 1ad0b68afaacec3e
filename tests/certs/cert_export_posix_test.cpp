// Certificate export on POSIX systems: the modes of files already there, links
// and special files in the key's place, and a key file another user owns.
#include "certs/cert_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "certs/cert_export_fixture.h"
#include "certs/embedded_pair.h"

namespace qk {
namespace {

// An existing file keeps its mode, except that the files holding the key lose the
// bits of others; the owner's and the group's stay (a key may be shared with a
// group on purpose).
TEST_F(CertExportTest, OverwritesExistingFilesKeepingModesButNotExposingTheKey) {
  struct Case {
    const char* name;
    mode_t before;
    mode_t after;
  };
  const Case cases[] = {
      {"qkserver.crt", 0606, 0606},  // the certificate is public: its mode is the user's
      {"qkserver.key", 0666, 0660}, {"qkserver.pem", 0640, 0640},  // shared with a group: left so
      {"qkserver.key", 0604, 0600}, {"qkserver.pem", 0707, 0700},
  };
  const std::string longer(5000, 'x');
  for (const Case& c : cases) {
    std::ofstream(path(c.name)) << longer;
    ASSERT_EQ(chmod(path(c.name).c_str(), c.before), 0);
    std::ostringstream out;
    Status s = writeEmbeddedCert(dir_, out);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(modeOf(path(c.name)), static_cast<unsigned>(c.after)) << c.name << " " << c.before;
  }
  const std::string crt = std::string(embeddedCertPEM) + "\n";
  const std::string key = std::string(embeddedKeyPEM) + "\n";
  EXPECT_EQ(readFile(path("qkserver.crt")), crt);
  EXPECT_EQ(readFile(path("qkserver.key")), key);
  EXPECT_EQ(readFile(path("qkserver.pem")), crt + key);
  // What the export writes is what the file handler is told to look for.
  for (const ExportedKeyFile& f : exportedKeyFiles())
    EXPECT_EQ(std::filesystem::file_size(path(std::string(f.name).c_str())), f.size) << f.name;
}

// The key is never written through a link, into a file with another name, or
// into anything but a plain file: each ends the export before the key is written,
// and leaves what was there as it was.
TEST_F(CertExportTest, KeyFilesRefuseLinksAndSpecialFiles) {
  const std::string elsewhere = dir_ + "/elsewhere.txt";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string why;
  };
  const Case cases[] = {
      {"qkserver.key",
       [&](const std::string& p) { ASSERT_EQ(symlink(elsewhere.c_str(), p.c_str()), 0); },
       "is a symbolic link"},
      {"qkserver.pem",
       [&](const std::string& p) { ASSERT_EQ(symlink(elsewhere.c_str(), p.c_str()), 0); },
       "is a symbolic link"},
      {"qkserver.key", [&](const std::string& p) { ASSERT_EQ(symlink("gone", p.c_str()), 0); },
       "is a symbolic link"},  // a dangling link would otherwise create its target
      {"qkserver.key",
       [&](const std::string& p) { ASSERT_EQ(link(elsewhere.c_str(), p.c_str()), 0); },
       "the file has other hard links"},
      {"qkserver.pem", [&](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},  // and the export does not wait for a reader
  };
  for (const Case& c : cases) {
    std::ofstream(elsewhere) << "someone's file";
    chmod(elsewhere.c_str(), 0644);
    unlink(path("qkserver.key").c_str());
    unlink(path("qkserver.pem").c_str());
    c.make(path(c.name));
    std::ostringstream out;
    Status s = writeEmbeddedCert(dir_, out);
    ASSERT_FALSE(s) << c.name << " " << c.why;
    EXPECT_EQ(s.error().message(), "open " + path(c.name) + ": " + c.why);
    EXPECT_EQ(readFile(elsewhere), "someone's file") << c.why;
    EXPECT_EQ(modeOf(elsewhere), 0644u) << c.why;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/gone"));
    EXPECT_EQ(out.str(), "");
    unlink(path(c.name).c_str());
  }
}

// In a folder everyone may write to, another user's qkserver.key that everyone
// may read cannot be restricted by the user exporting: the export fails before
// writing the key into it. Root bypasses permission bits, so the export runs in a
// child process as an unprivileged user, against a file owned by this one.
TEST_F(CertExportTest, KeyFileOfAnotherUserIsNotWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  const std::string shared = dir_ + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  const std::string key = shared + "/qkserver.key";
  std::ofstream(key) << "placed by another user";
  ASSERT_EQ(chmod(key.c_str(), 0666), 0);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    std::ostringstream out;
    Status s = writeEmbeddedCert(shared, out);
    const std::string said = s ? std::string("written") : s.error().message();
    (void)!write(fds[1], said.data(), said.size());
    _exit(0);
  }
  close(fds[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    said.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(said, "chmod " + key + ": operation not permitted");
  EXPECT_EQ(readFile(key), "placed by another user");
  EXPECT_EQ(modeOf(key), 0666u);
  EXPECT_FALSE(std::filesystem::exists(shared + "/qkserver.pem"));
}

}  // namespace
}  // namespace qk
