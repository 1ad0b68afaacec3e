// Certificate export on Windows: a key file already there, open to everyone,
// ends up the user's alone, and a key file with another name is not written.
#include "certs/cert_export.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "certs/cert_export_fixture.h"
#include "certs/embedded_pair.h"

namespace qk {
namespace {

std::wstring wide(const std::string& path) { return std::filesystem::path(path).wstring(); }

// Gives Everyone full control of path, inherited access removed.
void openToEveryone(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)",
                                                                   SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  std::wstring w = wide(path);
  ASSERT_EQ(SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(sd);
}

TEST_F(CertExportTest, ExistingKeyFilesOpenToEveryoneBecomeTheUsersAlone) {
  for (const char* name : {"qkserver.crt", "qkserver.key", "qkserver.pem"}) {
    std::ofstream(path(name)) << std::string(5000, 'x');
    openToEveryone(path(name));
    if (!testing::underWine()) {
      ASSERT_NE(keyAccessProblem(path(name)), "") << name;
    }
  }
  std::ostringstream out;
  Status s = writeEmbeddedCert(dir_, out);
  ASSERT_TRUE(s) << s.error().message();
  const std::string crt = std::string(embeddedCertPEM) + "\n";
  const std::string key = std::string(embeddedKeyPEM) + "\n";
  EXPECT_EQ(readFile(path("qkserver.crt")), crt);
  EXPECT_EQ(readFile(path("qkserver.key")), key);
  EXPECT_EQ(readFile(path("qkserver.pem")), crt + key);
  if (testing::underWine()) GTEST_SKIP() << kWineKeepsNoAccessLists;
  EXPECT_EQ(keyAccessProblem(path("qkserver.key")), "");
  EXPECT_EQ(keyAccessProblem(path("qkserver.pem")), "");
  // The certificate is public: its access is the user's to choose.
  EXPECT_NE(keyAccessProblem(path("qkserver.crt")), "");
}

TEST_F(CertExportTest, KeyFileWithAnotherNameIsNotWritten) {
  const std::string elsewhere = dir_ + "/elsewhere.txt";
  std::ofstream(elsewhere) << "someone's file";
  ASSERT_TRUE(CreateHardLinkW(wide(path("qkserver.key")).c_str(), wide(elsewhere).c_str(), nullptr))
      << GetLastError();
  std::ostringstream out;
  Status s = writeEmbeddedCert(dir_, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "open " + path("qkserver.key") + ": the file has other hard links");
  EXPECT_EQ(readFile(elsewhere), "someone's file");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace qk
