// The registry's content types on Windows: every HKEY_CLASSES_ROOT\.ext with a
// "Content Type" string is read, and the overlay rules apply to it. The test's
// own keys go under HKLM\Software\Classes, which HKEY_CLASSES_ROOT shows.
#include "files/content_type.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace qk::http {
namespace {

class RegistryTypes : public ::testing::Test {
 protected:
  void SetUp() override {
    set(L".qktest-video", L"Content Type", L"video/x-qk-test");
    set(L".qktest-text", L"Content Type", L"text/x-qk-test");
    set(L".qktest-none", L"Other", L"video/x-not-a-content-type");
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.qktest-dword", 0, nullptr,
                              0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD number = 7;
    RegSetValueExW(key, L"Content Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                   sizeof number);
    RegCloseKey(key);
  }
  void TearDown() override {
    for (const wchar_t* ext :
         {L".qktest-video", L".qktest-text", L".qktest-none", L".qktest-dword"})
      RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(L"Software\\Classes\\") + ext).c_str());
  }

  static void set(const std::wstring& ext, const wchar_t* name, const std::wstring& value) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (L"Software\\Classes\\" + ext).c_str(), 0,
                              nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
};

TEST_F(RegistryTypes, ContentTypeValuesAreReadAndOverlaid) {
  const std::vector<TypeRegistration> regs = systemTypeRegistrations();
  auto registered = [&](const std::string& ext) -> std::string {
    for (const TypeRegistration& r : regs)
      if (r.ext == ext) return r.type;
    return "(none)";
  };
  EXPECT_EQ(registered(".qktest-video"), "video/x-qk-test");
  EXPECT_EQ(registered(".qktest-text"), "text/x-qk-test");
  EXPECT_EQ(registered(".qktest-none"), "(none)");   // no "Content Type" value
  EXPECT_EQ(registered(".qktest-dword"), "(none)");  // not a string

  const ContentTypeTable table = ContentTypeTable::build(regs);
  const std::string* video = table.lookup(".qktest-video");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(*video, "video/x-qk-test");
  const std::string* text = table.lookup(".QKTEST-TEXT");  // looked up in lower case too
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*text, "text/x-qk-test; charset=utf-8");
  // The built-in types the registry does not name stay.
  const std::string* mp4 = table.lookup(".mp4");
  ASSERT_NE(mp4, nullptr);
  EXPECT_EQ(*mp4, "video/mp4");
}

}  // namespace
}  // namespace qk::http
