// The system's content-type registrations on Windows: every subkey of
// HKEY_CLASSES_ROOT named like an extension that has a "Content Type" string value.
#include "files/content_type.h"

#include <windows.h>

#include "base/windows_text.h"

namespace qk::http {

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
    std::optional<std::string> ext = win::toUtf8(std::wstring_view(name, nameLen));
    std::optional<std::string> type = win::toUtf8(value);
    if (ext && type) regs.push_back(TypeRegistration{std::move(*ext), std::move(*type)});
  }
  return regs;
}

}  // namespace qk::http
