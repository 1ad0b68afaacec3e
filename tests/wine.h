// Whether a Windows test runs under Wine, for the few cases Wine cannot show;
// each such skip names what Wine lacks, with docs/windows.md holding a minimal
// reproduction.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace qk::testing {

inline bool underWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace qk::testing
