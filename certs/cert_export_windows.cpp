#include "certs/cert_export.h"

#include <aclapi.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "base/windows_text.h"

namespace qk {

namespace {

Error refused(const std::string& path, std::string_view why) {
  return Error("open " + path + ": " + std::string(why));
}

Error systemError(std::string_view op, const std::string& path, DWORD err) {
  return Error::pathError(op, path, win::errnoOf(err));
}

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// The access list of the files that hold the key: full control for the current
// user, SYSTEM and the Administrators group (those a user's own folder grants),
// nobody else, and nothing inherited from the folder. Windows has no mode bits;
// this is what 0600 stands for.
class KeyFileAccess {
 public:
  // False (with the system's error) when the user or the list cannot be had.
  bool build(DWORD& err) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return fail(err);
    OwnedHandle tokenOwner(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, user_.data(), size, &size))
      return fail(err);
    PSID userSid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;

    DWORD sidSize = SECURITY_MAX_SID_SIZE;
    system_.resize(sidSize);
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system_.data(), &sidSize)) return fail(err);
    sidSize = SECURITY_MAX_SID_SIZE;
    admins_.resize(sidSize);
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_.data(), &sidSize))
      return fail(err);

    PSID sids[] = {userSid, system_.data(), admins_.data()};
    DWORD aclSize = sizeof(ACL);
    for (PSID sid : sids) aclSize += sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    acl_.resize(aclSize);
    PACL acl = this->acl();
    if (!InitializeAcl(acl, aclSize, ACL_REVISION)) return fail(err);
    for (PSID sid : sids)
      if (!AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid)) return fail(err);

    if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
      return fail(err);
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    return true;
  }

  PACL acl() { return reinterpret_cast<PACL>(acl_.data()); }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  static bool fail(DWORD& err) {
    err = GetLastError();
    return false;
  }

  std::vector<unsigned char> user_, system_, admins_, acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Makes an existing file fit to hold the key, before anything of the key is
// written into it: a plain file with no other name (never a symbolic link or
// junction, nor a file with other hard links, which would put the key under a
// name the export does not know about), given the key files' access list.
Status prepareExistingKeyFile(HANDLE h, const std::string& path, KeyFileAccess& access) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return systemError("stat", path, GetLastError());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return refused(path, "is a symbolic link");
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return Error::pathError("open", path, EISDIR);
  if (GetFileType(h) != FILE_TYPE_DISK) return refused(path, "not a regular file");
  if (info.nNumberOfLinks > 1) return refused(path, "the file has other hard links");
  const DWORD err = SetSecurityInfo(h, SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, access.acl(), nullptr);
  if (err != ERROR_SUCCESS) return systemError("chmod", path, err);
  return {};
}

// Creates the key file with the key files' access list, or opens the file
// already there without following a link and makes it fit.
Status openKeyFile(const std::string& path, const std::wstring& wide, OwnedHandle& out) {
  KeyFileAccess access;
  if (DWORD err = 0; !access.build(err)) return systemError("chmod", path, err);
  // A file removed between the two opens is simply made afresh, a few times at most.
  for (int attempt = 0; attempt < 3; ++attempt) {
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, kShareAll, access.attributes(), CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      out.reset(h);
      return {};
    }
    DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS)
      return systemError("open", path, err);
    h = CreateFileW(wide.c_str(), GENERIC_WRITE | WRITE_DAC | READ_CONTROL, kShareAll, nullptr,
                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                    nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      out.reset(h);
      Status ready = prepareExistingKeyFile(h, path, access);
      if (!ready) out.reset();
      return ready;
    }
    err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND) return systemError("open", path, err);
  }
  return Error::pathError("open", path, ENOENT);
}

Status writeAndClose(OwnedHandle h, const std::string& path, std::string_view data) {
  if (!SetEndOfFile(h.get())) return systemError("truncate", path, GetLastError());
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!WriteFile(h.get(), data.data(), want, &n, nullptr))
      return systemError("write", path, GetLastError());
    data.remove_prefix(n);
  }
  if (!CloseHandle(h.release())) return systemError("close", path, GetLastError());
  return {};
}

}  // namespace

// Windows has no mode bits, so mode has no effect: the certificate gets what the
// folder passes on, and the two files holding the key get an access list of
// their own. None is made read-only.
Status writeExportFile(const std::string& path, std::string_view data, unsigned, bool holdsKey) {
  const std::optional<std::wstring> wide = win::toWide(path);
  if (!wide) return Error::pathError("open", path, ENOENT);
  OwnedHandle h;
  if (holdsKey) {
    Status opened = openKeyFile(path, *wide, h);
    if (!opened) return opened;
  } else {
    // Windows reports a folder in the way as access denied.
    const DWORD attrs = GetFileAttributesW(wide->c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0)
      return Error::pathError("open", path, EISDIR);
    HANDLE raw = CreateFileW(wide->c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE) return systemError("open", path, GetLastError());
    h.reset(raw);
  }
  return writeAndClose(std::move(h), path, data);
}

}  // namespace qk
