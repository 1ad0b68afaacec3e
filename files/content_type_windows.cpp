// The system's content-type registrations on Windows: every subkey of
// HKEY_CLASSES_ROOT named like an extension that has a "Content Type" string value.
#include "files/content_type.h"

#include <windows.h>

namespace qk::http {

namespace {

std::string toUtf8(const wchar_t* s, int len) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s, len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s, len, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

std::vector<TypeRegistration> systemTypeRegistrations() {
  std::vector<TypeRegistration> regs;
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    DWORD nameLen = static_cast<DWORD>(std::size(name));
    LONG rc =
        RegEnumKeyExW(HKEY_CLASSES_ROOT, i, name, &nameLen, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS || nameLen < 2 || name[0] != L'.') continue;
    wchar_t value[512];
    DWORD valueSize = sizeof value;
    if (RegGetValueW(HKEY_CLASSES_ROOT, name, L"Content Type", RRF_RT_REG_SZ, nullptr, value,
                     &valueSize) != ERROR_SUCCESS)
      continue;
    regs.push_back(TypeRegistration{toUtf8(name, static_cast<int>(nameLen)), toUtf8(value, -1)});
    // toUtf8 with -1 counts the terminating NUL; drop it.
    if (!regs.back().type.empty() && regs.back().type.back() == '\0') regs.back().type.pop_back();
  }
  return regs;
}

}  // namespace qk::http
