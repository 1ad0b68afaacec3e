#include "playlist/watch.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/working_dir.h"
#include "fixture.h"

namespace qk {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

const std::string B = "http://127.0.0.1:8000";
const std::string kDash = " \xE2\x80\x94 ";

std::string initialLine(int groups, int items) {
  return "[watch] playlist.json generated (initial)" + kDash + std::to_string(groups) +
         " groups, " + std::to_string(items) + " items";
}
std::string updatedLine(int groups, int items) {
  return "[watch] playlist.json updated (change detected)" + kDash + std::to_string(groups) +
         " groups, " + std::to_string(items) + " items";
}

// --- settings ---

// A "/"-separated path written with this system's separator.
std::string native(std::string path) {
  std::replace(path.begin(), path.end(), '/', pathSeparator());
  return path;
}

TEST(WatchSettings, HostSchemeTitleAndPaths) {
  WatchSettings s =
      watchSettings("", false, 8000, "", "/srv/Library", {"192.168.1.20", "10.0.0.2"});
  EXPECT_EQ(s.host, "192.168.1.20");  // the first LAN address
  EXPECT_EQ(s.baseURL, "http://192.168.1.20:8000");
  EXPECT_EQ(s.title, "Library");
  EXPECT_EQ(s.servedDir, "/srv/Library");
  EXPECT_EQ(s.playlistPath, native("/srv/Library/playlist.json"));
  EXPECT_EQ(s.playlistURL, "http://192.168.1.20:8000/playlist.json");
  EXPECT_EQ(watchAnnouncement(s),
            "watch   : on (host=192.168.1.20)\nplaylist: http://192.168.1.20:8000/playlist.json\n");

  s = watchSettings("192.168.1.50", true, 443, "My Title", "/", {"10.0.0.2"});
  EXPECT_EQ(s.host, "192.168.1.50");  // taken verbatim
  EXPECT_EQ(s.baseURL, "https://192.168.1.50:443");
  EXPECT_EQ(s.title, "My Title");
  EXPECT_EQ(s.playlistPath, native("/playlist.json"));

  EXPECT_EQ(watchSettings("", false, 1, "", "/", {}).host, "localhost");   // listing failed
  EXPECT_EQ(watchSettings("", false, 1, "", "/", {}).title, native("/"));  // root's name
  EXPECT_EQ(watchSettings("", false, 1, "", "/x", {"localhost"}).host, "localhost");

  // An IPv6 literal is bracketed in URLs, and shown as given.
  s = watchSettings("::1", false, 8080, "", "/x", {});
  EXPECT_EQ(s.host, "::1");
  EXPECT_EQ(s.baseURL, "http://[::1]:8080");
  EXPECT_EQ(watchSettings("[::1]", false, 8080, "", "/x", {}).baseURL, "http://[::1]:8080");
}

TEST(NextTick, MissedTicksCollapseIntoOne) {
  using TP = std::chrono::steady_clock::time_point;
  const auto p = std::chrono::steady_clock::duration(100ms);
  const TP t0{};
  EXPECT_EQ(nextTick(t0, t0 + 30ms, p), t0 + 100ms);           // on time
  EXPECT_EQ(nextTick(t0, t0 + 100ms, p), t0 + 100ms);          // exactly due
  EXPECT_EQ(nextTick(t0, t0 + 350ms, p), t0 + 300ms);          // three missed: one due now
  EXPECT_EQ(nextTick(t0 + 300ms, t0 + 310ms, p), t0 + 400ms);  // then the phase goes on
}

// --- fingerprint ---

TEST(Fingerprint, CountedFilesInWalkOrder) {
  TempDir tmp;
  const std::string root = tmp / "lib";
  struct File {
    const char* rel;
    long time;
  } files[] = {
      {"b.mp4", 100},
      {"a/Clip.MKV", 200},
      {"a/Clip.srt", 300},
      {"a/poster.jpg", 1},
      {"a/notes.txt", 1},
      {"subs/only.vtt", 400},
      {"meta/x.JSON", 500},
      {"song.M4A", 600},
      {".hidden.mp4", 1},
      {".h/in.mp4", 1},
      {"a/.x/in.mp4", 1},
      {"playlist.json", 1},
      {"sub/playlist.json", 700},  // only the served playlist is left out
      {"old.mp4", -1},             // before 1970: negative
  };
  for (const auto& f : files) {
    testing::writeFile(root + "/" + f.rel);
    testing::setMTime(root + "/" + f.rel, f.time);
  }
  testing::makeDirs(root + "/empty");
  const std::string want =
      "a/Clip.MKV|200000000000\n"
      "a/Clip.srt|300000000000\n"
      "b.mp4|100000000000\n"
      "meta/x.JSON|500000000000\n"
      "old.mp4|-1000000000\n"
      "song.M4A|600000000000\n"
      "sub/playlist.json|700000000000\n"
      "subs/only.vtt|400000000000\n";
  EXPECT_EQ(playlistFingerprint(root, root + "/playlist.json"), want);
  // The playlist path is compared in its absolute, clean form.
  EXPECT_EQ(playlistFingerprint(root, root + "/./a/../playlist.json"), want);
  // A playlist elsewhere leaves nothing out.
  EXPECT_NE(playlistFingerprint(root, tmp / "playlist.json").find("\nplaylist.json|"),
            std::string::npos);
  EXPECT_EQ(playlistFingerprint(tmp / "missing", tmp / "missing/playlist.json"), "");
}

// --- the watcher ---

// Runs watchPlaylist on its own thread with a short interval, collecting its log lines
// and counting its checks.
class WatchRun {
 public:
  // onLine, when given, runs on the watcher's thread as each line is logged, before
  // the watcher goes on.
  WatchRun(const std::string& dir, const std::string& playlistPath,
           std::chrono::milliseconds interval = 40ms,
           std::function<void(std::string_view)> onLine = {}) {
    WatchHooks hooks;
    hooks.log = [this, onLine](std::string_view m) {
      if (onLine) onLine(m);
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(m);
      cv_.notify_all();
    };
    hooks.afterCheck = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      ++checks_;
      cv_.notify_all();
    };
    thread_ = std::thread(
        [=, this] { watchPlaylist(dir, B, "T", playlistPath, interval, &stop_, hooks); });
  }
  ~WatchRun() {
    stop_.request();
    thread_.join();
  }

  // Waits for n more completed checks. A change made before the call is seen by the
  // second of them at the latest (the first may have fingerprinted before it).
  void waitChecks(int n = 2) {
    std::unique_lock<std::mutex> lock(mu_);
    const int target = checks_ + n;
    bool done = cv_.wait_for(lock, 10s, [&] { return checks_ >= target; });
    ASSERT_TRUE(done) << "the watcher stopped checking";
  }
  void waitFirstCheck() {
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return checks_ >= 1; }));
  }
  // Lines logged since the last call.
  std::vector<std::string> newLines() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out(lines_.begin() + static_cast<long>(taken_), lines_.end());
    taken_ = lines_.size();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  size_t taken_ = 0;
  int checks_ = 0;
  StopSignal stop_;
  std::thread thread_;  // stopped and joined before the rest goes
};

using Lines = std::vector<std::string>;

TEST(Watch, RewritesOncePerCountedChange) {
  TempDir tmp;
  const std::string root = tmp / "lib";
  const std::string playlist = root + "/playlist.json";
  testing::writeFile(root + "/Films/a.mp4");
  testing::setMTime(root + "/Films/a.mp4", 1000);
  testing::writeFile(playlist, "stale");
  WatchRun run(root, playlist);
  run.waitFirstCheck();
  // Written at start whatever was there.
  EXPECT_EQ(run.newLines(), Lines{initialLine(1, 1)});
  EXPECT_EQ(testing::readFile(playlist).substr(0, 2), "{\n");

  struct Step {
    const char* why;
    std::function<void()> change;
    Lines want;
  } steps[] = {
      {"touched media file",
       [&] { testing::setMTime(root + "/Films/a.mp4", 2000); },
       {updatedLine(1, 1)}},
      {"nothing changed", [] {}, {}},
      {"a picture alone", [&] { testing::writeFile(root + "/Films/a-poster.jpg"); }, {}},
      {"a hidden file", [&] { testing::writeFile(root + "/Films/.b.mp4"); }, {}},
      {"inside a hidden folder", [&] { testing::writeFile(root + "/.cache/c.mp4"); }, {}},
      {"an empty folder", [&] { testing::makeDirs(root + "/Empty"); }, {}},
      {"the empty folder removed", [&] { ::rmdir((root + "/Empty").c_str()); }, {}},
      {"playlist.json edited by hand", [&] { testing::writeFile(playlist, "by hand"); }, {}},
      {"another .json file",
       [&] { testing::writeFile(root + "/meta/info.json"); },
       {updatedLine(1, 1)}},
      {"a rename keeping the time",
       [&] { ::rename((root + "/Films/a.mp4").c_str(), (root + "/Films/b.mp4").c_str()); },
       {updatedLine(1, 1)}},
      {"a subtitle in a folder without media",
       [&] { testing::writeFile(root + "/x/s.srt"); },
       {updatedLine(1, 1)}},
      {"several files arriving at once (one rename)",
       [&] {
         testing::writeFile(root + "/.stage/New/1.mp4");
         testing::writeFile(root + "/.stage/New/2.mkv");
         testing::writeFile(root + "/.stage/New/3.mp3");
         ::rename((root + "/.stage/New").c_str(), (root + "/New").c_str());
       },
       {updatedLine(2, 4)}},
  };
  for (const auto& step : steps) {
    step.change();
    run.waitChecks();
    EXPECT_EQ(run.newLines(), step.want) << step.why;
    if (std::string(step.why) == "playlist.json edited by hand") {
      EXPECT_EQ(testing::readFile(playlist), "by hand") << "the hand edit stays";
    }
  }
  // The hand edit lasted until the next rewrite.
  EXPECT_NE(testing::readFile(playlist).find("\"name\": \"New\""), std::string::npos);
  run.waitChecks(3);
  EXPECT_EQ(run.newLines(), Lines{}) << "no rewrite without a change";
}

// The first write's scan is done by the time its line is logged; a file added then
// must still reach the playlist at the first tick, not wait for some later change.
TEST(Watch, ChangeRightAfterTheFirstWriteIsSeenAtTheFirstTick) {
  TempDir tmp;
  const std::string root = tmp / "lib";
  const std::string playlist = root + "/playlist.json";
  testing::writeFile(root + "/Films/a.mp4");
  WatchRun run(root, playlist, 40ms, [&](std::string_view line) {
    if (line.find("generated (initial)") != std::string_view::npos)
      testing::writeFile(root + "/Films/b.mp4");
  });
  run.waitFirstCheck();
  EXPECT_EQ(run.newLines(), Lines{initialLine(1, 1)});
  run.waitChecks(1);
  EXPECT_EQ(run.newLines(), Lines{updatedLine(1, 2)});
  EXPECT_NE(testing::readFile(playlist).find("/Films/b.mp4\""), std::string::npos);
}

TEST(Watch, FailedWriteIsLoggedOnceWithoutRetry) {
  TempDir tmp;
  const std::string root = tmp / "lib";
  const std::string playlist = tmp / "gone/playlist.json";  // its folder does not exist
  testing::writeFile(root + "/a.mp4");
  WatchRun run(root, playlist);
  run.waitFirstCheck();
  const std::string failed =
      "[watch] write playlist failed: open " + playlist + ": no such file or directory";
  EXPECT_EQ(run.newLines(), Lines{failed});
  testing::setMTime(root + "/a.mp4", 3000);
  run.waitChecks();
  EXPECT_EQ(run.newLines(), Lines{failed});
  run.waitChecks(4);
  EXPECT_EQ(run.newLines(), Lines{}) << "no retry before the next change";
}

TEST(Watch, ServedDirectoryRemovedAndRestored) {
  TempDir tmp;
  const std::string root = tmp / "lib";
  const std::string playlist = root + "/playlist.json";
  testing::writeFile(root + "/a.mp4");
  WatchRun run(root, playlist);
  run.waitFirstCheck();
  EXPECT_EQ(run.newLines(), Lines{initialLine(1, 1)});

  std::filesystem::remove_all(root);
  run.waitChecks();
  EXPECT_EQ(run.newLines(), Lines{"[watch] write playlist failed: open " + playlist +
                                  ": no such file or directory"});
  run.waitChecks(3);
  EXPECT_EQ(run.newLines(), Lines{});

  testing::makeDirs(root);  // empty again: the fingerprint stays empty
  run.waitChecks();
  EXPECT_EQ(run.newLines(), Lines{});
  testing::writeFile(root + "/b.mp4");
  run.waitChecks();
  EXPECT_EQ(run.newLines(), Lines{updatedLine(1, 1)});
  EXPECT_NE(testing::readFile(playlist).find("/b.mp4\""), std::string::npos);
}

TEST(Watch, TreeWithoutMedia) {
  TempDir tmp;
  WatchRun run(tmp.path(), tmp / "playlist.json");
  run.waitFirstCheck();
  EXPECT_EQ(run.newLines(), Lines{initialLine(0, 0)});
  EXPECT_NE(testing::readFile(tmp / "playlist.json").find("\"groups\": null\n}"),
            std::string::npos);
}

// With a day between checks, the join below returns only when the stop request
// ends the wait (a wait that ignored it would hang until ctest's time limit).
TEST(Watch, StopEndsTheWaitAtOnce) {
  TempDir tmp;
  {
    WatchRun run(tmp.path(), tmp / "playlist.json", std::chrono::hours(24));
    run.waitFirstCheck();
  }  // stop requested and joined here
}

}  // namespace
}  // namespace qk
