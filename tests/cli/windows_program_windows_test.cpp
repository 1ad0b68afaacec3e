// What Windows reads of the program besides its code: the arguments from the wide
// command line, the version resource and the application manifest.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "cli/command_line_windows.h"

namespace qk::cli {
namespace {

TEST(CommandLineWindows, ArgumentsAreTheWideCommandLineInUtf8) {
  Result<std::vector<std::string>> args = argumentsOfCommandLine(
      L"qkserv.exe -dir \"M\u00e9dias \u52d5\u753b \U0001F600 \u03a9\" -title=\u00e9 \"\" x");
  ASSERT_TRUE(args.ok()) << args.error().message();
  const std::vector<std::string> want = {"-dir",
                                         "M\xc3\xa9"
                                         "dias \xe5\x8b\x95\xe7\x94\xbb \xf0\x9f\x98\x80 \xce\xa9",
                                         "-title=\xc3\xa9", "", "x"};
  EXPECT_EQ(*args, want);
  EXPECT_TRUE(argumentsOfCommandLine(L"qkserv.exe")->empty());
}

TEST(CommandLineWindows, AnUnpairedSurrogateIsAnError) {
  Result<std::vector<std::string>> args = argumentsOfCommandLine(L"qkserv.exe -dir a\xd800z");
  ASSERT_FALSE(args.ok());
  EXPECT_EQ(args.error().message(), "argument 2 is not valid UTF-16");
  args = argumentsOfCommandLine(L"qkserv.exe -title \xdc00");
  ASSERT_FALSE(args.ok());
  EXPECT_EQ(args.error().message(), "argument 2 is not valid UTF-16");
}

std::wstring programPath() {
  const std::string narrow = QK_BINARY;
  return std::wstring(narrow.begin(), narrow.end());  // a build path: ASCII
}

std::wstring versionString(const std::vector<char>& info, const wchar_t* name) {
  wchar_t* value = nullptr;
  UINT len = 0;
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &len))
    return L"<none>";
  return std::wstring(value, len > 0 ? len - 1 : 0);
}

TEST(ProgramResources, VersionResourceNamesTheProductAndItsVersion) {
  const std::wstring path = programPath();
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
  ASSERT_GT(size, 0u) << GetLastError();
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  const std::wstring version(QK_VERSION_WIDE);
  EXPECT_EQ(std::to_wstring(HIWORD(fixed->dwFileVersionMS)) + L"." +
                std::to_wstring(LOWORD(fixed->dwFileVersionMS)) + L"." +
                std::to_wstring(HIWORD(fixed->dwFileVersionLS)),
            version);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  EXPECT_EQ(versionString(info, L"ProductName"), L"DORavod");
  EXPECT_EQ(versionString(info, L"FileDescription"), L"DORavod local CORS web server");
  EXPECT_EQ(versionString(info, L"FileVersion"), version);
  EXPECT_EQ(versionString(info, L"ProductVersion"), version);
  EXPECT_EQ(versionString(info, L"OriginalFilename"), L"qkserv.exe");
}

TEST(ProgramResources, ManifestAsksForLongPathsUtf8AndWindows10) {
  HMODULE exe = LoadLibraryExW(programPath().c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(exe, nullptr) << GetLastError();
  HRSRC res = FindResourceW(exe, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(res, nullptr);
  const char* data = static_cast<const char*>(LockResource(LoadResource(exe, res)));
  const std::string manifest(data, SizeofResource(exe, res));
  FreeLibrary(exe);
  for (const char* part :
       {"<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",
        "<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true"
        "</longPathAware>",
        "<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8"
        "</activeCodePage>",
        "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"})
    EXPECT_NE(manifest.find(part), std::string::npos) << part << "\n" << manifest;
}

}  // namespace
}  // namespace qk::cli
