// -watch end to end: the two start-up lines, the initial log line, and the
// document served by the same server.
#include <gtest/gtest.h>

#include "blackbox/harness.h"

namespace {

using namespace qktest;

// The folder holds one video and one subtitle file, and the log line checked at the end reports 1
// groups, 1 items, so the .srt adds nothing to the item count.
TEST(Watch, AnnouncesWritesAndServesThePlaylist) {
  TempDir root;
  ::mkdir((root / "Trips").c_str(), 0755);
  writeFile(root / "Trips/beach day.mp4", "x");
  writeFile(root / "Trips/beach day.srt", "1");
  Server server({"-dir", root.path(), "-watch", "-host", "127.0.0.1"});
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  std::string body;
  // Gives up after 200 tries; the 20 ms pauses alone add up to about 4 seconds, and the assertion
  // after the loop then stops the test.
  for (int i = 0; i < 200 && body.empty(); ++i) {  // the first write races the first request
    std::string r = exchange(server.port(), "GET /playlist.json HTTP/1.1\r\nHost: x\r\n\r\n", 200);
    if (r.substr(0, 12) == "HTTP/1.1 200") body = bodyOf(r);
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(body.empty());
  // The 34 characters end one space into the indentation of the second key, so this pins the first
  // key, its value and the line layout.
  EXPECT_EQ(body.substr(0, 34), "{\n  \"qkp_protocol\": \"QKMAP/1.0\",\n ");
  EXPECT_EQ(body.back(), '}');
  EXPECT_NE(body.find("\"url\": \"" + base + "/Trips/beach%20day.mp4\""), std::string::npos);
  // The expected title is the root folder's last path component: /tmp/abc gives abc.
  const std::string title = root.path().substr(root.path().rfind('/') + 1);
  EXPECT_NE(body.find("\"title\": \"" + title + "\""), std::string::npos);

  std::string out = server.out();
  EXPECT_NE(out.find("Press Ctrl+C to stop.\nwatch   : on (host=127.0.0.1)\nplaylist: " + base +
                     "/playlist.json\n"),
            std::string::npos)
      << out;
  // The three escaped bytes are an em dash in UTF-8.
  EXPECT_NE(server.err().find(" [watch] playlist.json generated (initial) \xe2\x80\x94 1 groups, 1 items\n"),
            std::string::npos)
      << server.err();
}

TEST(Watch, WriteCertIgnoresWatch) {
  TempDir root;
  RunResult r = runQkserv({"-writecert", "-watch", "-dir", root.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("watch   :"), std::string::npos);
  EXPECT_NE(access((root / "playlist.json").c_str(), F_OK), 0);
}

}  // namespace
