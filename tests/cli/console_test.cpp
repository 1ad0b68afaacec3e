#include "cli/console.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qk::cli {
namespace {

TEST(Console, PlainBrandLine) {
  auto parts = brandText("DORavod", "local CORS web server", false);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], "\nDORavod \xe2\x80\x94 from doravod.example.org (local CORS web server)\n");
  EXPECT_EQ(parts[1], std::string(49, '-') + "\n");
}

TEST(Console, ColouredBrandLine) {
  auto parts = brandText("DORavod", "local CORS web server", true);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0],
            "\n\x1b[1;36mDORavod\x1b[0m \x1b[90m\xe2\x80\x94 from\x1b[0m "
            "\x1b[1;34mdoravod.example.org\x1b[0m \x1b[90m(local CORS web server)\x1b[0m\n");
  std::string rule = "\x1b[90m";
  for (int i = 0; i < 49; ++i) rule += "\xe2\x94\x80";
  EXPECT_EQ(parts[1], rule + "\x1b[0m\n");
}

TEST(Console, BannerPlainHttpTwoAddresses) {
  std::string b = bannerText(8000, "/srv/media", false, false, {"192.168.1.20", "10.0.0.5"});
  EXPECT_EQ(b,
            "DORavod \xe2\x80\x94 minimal CORS local web server\n" + std::string(57, '-') +
                "\n"
                "serving : /srv/media\n"
                "port    : 8000\n"
                "cache   : off (no-store \xe2\x80\x94 every refresh fetches the latest)\n"
                "\n"
                "Serving at:\n"
                "  http://192.168.1.20:8000/\n"
                "  http://10.0.0.5:8000/\n"
                "  http://localhost:8000/\n"
                "\n"
                "Tip: serving m3u8? Append your path, e.g. http://localhost:8000/master.m3u8\n"
                "\n"
                "Press Ctrl+C to stop.\n");
}

TEST(Console, BannerTlsCacheNegativePortAndFallbacks) {
  std::string b = bannerText(-1, "/x", true, true, {"localhost"});
  EXPECT_NE(b.find("port    : -1\n"), std::string::npos);
  EXPECT_NE(b.find("cache   : on (browser caching allowed)\n"), std::string::npos);
  EXPECT_NE(b.find("https   : on (self-signed cert, bound to 127.0.0.1 + localhost)\n"),
            std::string::npos);
  // No LAN address: the localhost line twice in a row.
  EXPECT_NE(b.find("Serving at:\n  https://localhost:-1/\n  https://localhost:-1/\n\n"),
            std::string::npos);
  // Unreadable interface list: only the localhost line.
  std::string none = bannerText(80, "/x", false, false, {});
  EXPECT_NE(none.find("Serving at:\n  http://localhost:80/\n\nTip"), std::string::npos);
}

TEST(Console, HelpText) {
  std::string h = helpText();
  EXPECT_EQ(h.substr(0, 9), "\nUsage:\n ");
  EXPECT_NE(h.find("\n  -port int        port to listen on (default 8000)\n"), std::string::npos);
  EXPECT_NE(h.find("\n  qkserv -dir ./library -watch -host 192.168.1.50  # ...with a specific "
                   "host in playlist URLs\n"),
            std::string::npos);
  const std::string tail =
      "\nPaste the printed URL into ZOVedozo to play a local m3u8:\n  https://doravod.example.org";
  EXPECT_EQ(h.substr(h.size() - tail.size()), tail);
  // 28 lines: the first is empty and the last has no line feed of its own.
  EXPECT_EQ(std::count(h.begin(), h.end(), '\n'), 27);
  // Option descriptions start in column 20, example comments in column 44.
  EXPECT_NE(h.find("\n  -writecert       write"), std::string::npos);
  EXPECT_NE(h.find("\n  qkserv -writecert                        # export"), std::string::npos);
}

}  // namespace
}  // namespace qk::cli
