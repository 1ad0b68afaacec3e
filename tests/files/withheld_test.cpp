// How names are compared when the key files are withheld: the Windows rule is a
// pure function, checked here on every system; this system's own rule is that one
// on Windows and exact elsewhere.
#include "files/withheld.h"

#include <gtest/gtest.h>

namespace qk::http {
namespace {

TEST(WithheldTest, WindowsNameKey) {
  const std::pair<const char*, const char*> same[] = {
      {"qkserver.key", "qkserver.key"},
      {"QKSERVER.KEY", "qkserver.key"},  // case is folded
      {"QkServer.Pem", "qkserver.pem"},
      {"qkserver.key.", "qkserver.key"},     // the system drops trailing dots
      {"qkserver.key . .", "qkserver.key"},  // and trailing spaces, mixed
      {"qk\xC5\xBF"
       "erver.key",
       "qkserver.key"},        // long s, which upper-cases to S
      {".hidden", ".hidden"},  // leading dots stay
      {"...", ""},
      {"\xC3\x84.TXT", "\xC3\x84.txt"},  // other non-ASCII bytes stay as they are
  };
  for (auto [name, key] : same) EXPECT_EQ(windowsNameKey(name), key) << name;

  // Names Windows keeps apart from qkserver.key.
  const char* differ[] = {
      " qkserver.key",   // a leading space stays
      "qkserver .key",   // so does one inside
      "qkserver.key\t",  // only dots and spaces are dropped
      "qkserver.key2",  "qkserver.ke", "qkserver.key:x",
  };
  for (const char* name : differ) EXPECT_NE(windowsNameKey(name), "qkserver.key") << name;
}

TEST(WithheldTest, ThisSystemsOwnRule) {
#ifdef _WIN32
  constexpr bool kFolded = true;
#else
  constexpr bool kFolded = false;
#endif
  EXPECT_TRUE(sameEntryName("qkserver.key", "qkserver.key"));
  EXPECT_EQ(sameEntryName("QKSERVER.KEY", "qkserver.key"), kFolded);
  EXPECT_EQ(sameEntryName("qkserver.key.", "qkserver.key"), kFolded);
  EXPECT_FALSE(sameEntryName("qkserver.key2", "qkserver.key"));
}

}  // namespace
}  // namespace qk::http
