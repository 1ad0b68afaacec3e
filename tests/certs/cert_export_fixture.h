// The fixture of the export tests: a temporary folder to export into, and the
// platform's check that a file holding the key is the user's alone.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/path.h"
#include "fixture.h"
#include "wine.h"

#ifdef _WIN32
#include <aclapi.h>
#include <windows.h>

#include <filesystem>
#include <vector>
#else
#include <sys/stat.h>
#endif

namespace qk {

using testing::readFile;

inline constexpr const char* kWineKeepsNoAccessLists =
    "Wine 8: files keep no access list (it is turned into Unix mode bits, and a list "
    "made from those is read back)";

#ifdef _WIN32
// The access list of path when it is protected from inheritance and allows
// exactly the given accounts (current user, SYSTEM, Administrators) full
// control; otherwise a description of what it is.
inline std::string keyAccessProblem(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring wide = std::filesystem::path(path).wstring();
  if (GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return "no security information";
  std::string problem;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  if ((control & SE_DACL_PROTECTED) == 0) problem += "inherits; ";
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  unsigned char system[SECURITY_MAX_SID_SIZE], admins[SECURITY_MAX_SID_SIZE];
  DWORD n = sizeof system;
  CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &n);
  n = sizeof admins;
  CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &n);
  PSID wanted[] = {reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, system, admins};
  bool seen[3] = {};
  if (dacl == nullptr) {
    problem += "no access list (everyone); ";
  } else {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      ACE_HEADER* ace = nullptr;
      GetAce(dacl, i, reinterpret_cast<void**>(&ace));
      if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;  // a deny takes nothing away here
      auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
      PSID sid = &allowed->SidStart;
      bool known = false;
      for (int k = 0; k < 3; ++k)
        if (EqualSid(sid, wanted[k])) known = seen[k] = true;
      if (!known) problem += "grants another account; ";
    }
    for (bool s : seen)
      if (!s) problem += "leaves out an owner account; ";
  }
  LocalFree(sd);
  return problem;
}
#else
inline unsigned modeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}
#endif

class CertExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    ASSERT_FALSE(dir_.empty());
#ifndef _WIN32
    oldMask_ = umask(022);
#endif
  }
#ifndef _WIN32
  void TearDown() override { umask(oldMask_); }
  mode_t oldMask_ = 0;
#endif
  std::string path(const char* name) const { return joinPath(dir_, name); }

  testing::TempDir tmp_;
  std::string dir_;
};

}  // namespace qk
