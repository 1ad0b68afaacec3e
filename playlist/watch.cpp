#include "playlist/watch.h"

#include <algorithm>

#include "base/dirwalk.h"
#include "base/log.h"
#include "base/path.h"
#include "base/working_dir.h"
#include "playlist/document.h"
#include "playlist/media.h"
#include "playlist/playlist_file.h"
#include "playlist/scan.h"

namespace qk {

WatchSettings watchSettings(std::string_view hostOption, bool tls, long long port,
                            std::string_view titleOption, std::string_view servedDir,
                            const std::vector<std::string>& lanAddresses) {
  WatchSettings s;
  if (!hostOption.empty())
    s.host = std::string(hostOption);
  else if (!lanAddresses.empty())
    s.host = lanAddresses.front();
  else
    s.host = "localhost";
  std::string urlHost = s.host;
  if (urlHost.find(':') != std::string::npos && urlHost.front() != '[')
    urlHost = "[" + urlHost + "]";
  s.baseURL = std::string(tls ? "https" : "http") + "://" + urlHost + ":" + std::to_string(port);
  s.title = titleOption.empty() ? baseName(servedDir) : std::string(titleOption);
  s.servedDir = std::string(servedDir);
  s.playlistPath = joinPath(servedDir, "playlist.json");
  s.playlistURL = s.baseURL + "/playlist.json";
  return s;
}

std::string watchAnnouncement(const WatchSettings& settings) {
  return "watch   : on (host=" + settings.host + ")\nplaylist: " + settings.playlistURL + "\n";
}

namespace {

bool counted(std::string_view name) {
  std::string ext = lowerExt(name);
  return ext == ".json" || mediaTypeOf(ext) || isSubtitleExt(ext) || isAudioExt(ext);
}

}  // namespace

std::string playlistFingerprint(std::string_view servedDir, std::string_view playlistPath) {
  auto root = absolutePath(servedDir);
  auto playlist = absolutePath(playlistPath);
  // The playlist's path below the served directory, when it lies there.
  std::string playlistRel;
  bool excludes = false;
  if (root && playlist) {
    auto rel = relativePath(*root, *playlist);
    if (rel && *rel != ".") {
      playlistRel = std::move(rel).value();
      excludes = true;
    }
  }
  std::string out;
  const char separator = pathSeparator();
  Status walked = walkTree(servedDir, WalkOptions{}, [&](const WalkEntry& e) {
    std::string_view name = e.name();
    if (name[0] == '.') return WalkStep::skipDir;  // a hidden file is merely passed over
    if (e.isDir()) return WalkStep::proceed;
    if (!counted(name)) return WalkStep::proceed;
    if (excludes && e.relPath() == playlistRel) return WalkStep::proceed;
    std::optional<int64_t> t = e.modTimeNs();
    if (!t) return WalkStep::proceed;  // vanished since the listing
    // Written with "/" whatever the system's separator.
    for (char c : e.relPath()) out.push_back(c == separator ? '/' : c);
    out.push_back('|');
    out.append(std::to_string(*t));
    out.push_back('\n');
    return WalkStep::proceed;
  });
  if (!walked) return std::string();
  return out;
}

void regenerate(const WatchSettings& settings, std::string_view reason, const LogFn& log) {
  plPlaylist doc = plScan(settings.servedDir, settings.baseURL, settings.title);
  std::string text = encodePlaylist(doc);
  Status written = writePlaylist(settings.playlistPath, text);
  if (!written) {
    log("[watch] write playlist failed: " + written.error().message());
    return;
  }
  size_t groups = doc.Groups ? doc.Groups->size() : 0;
  size_t items = 0;
  if (doc.Groups)
    for (const plGroup& g : *doc.Groups) items += g.Items.size();
  log("[watch] playlist.json " + std::string(reason) + " \xE2\x80\x94 " + std::to_string(groups) +
      " groups, " + std::to_string(items) + " items");
}

std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point due,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::steady_clock::duration period) {
  auto next = due + period;
  // Ticks that fell due meanwhile collapse into one, due at once.
  if (next < now) next += ((now - next) / period) * period;
  return next;
}

void watchPlaylist(const std::string& servedDir, const std::string& baseURL,
                   const std::string& title, const std::string& playlistPath,
                   std::chrono::milliseconds interval, const StopSignal* stop,
                   const WatchHooks& hooks) {
  using Clock = std::chrono::steady_clock;
  const LogFn log = hooks.log ? hooks.log : LogFn([](std::string_view m) { logLine(m); });
  WatchSettings settings;
  settings.servedDir = servedDir;
  settings.baseURL = baseURL;
  settings.title = title;
  settings.playlistPath = playlistPath;

  // Written at every start, whatever is on disk. The fingerprint is taken first, as
  // on every tick: a change made while the first scan runs, or between its write and
  // a fingerprint taken afterwards, would otherwise count as already written and stay
  // out of the playlist until some later change.
  std::string previous = playlistFingerprint(servedDir, playlistPath);
  regenerate(settings, "generated (initial)", log);
  if (hooks.afterCheck) hooks.afterCheck();

  const Clock::duration period = std::max<Clock::duration>(interval, std::chrono::milliseconds(1));
  Clock::time_point next = Clock::now() + period;
  const StopSignal never;
  if (!stop) stop = &never;
  for (;;) {
    if (stop->sleepUntil(next)) return;
    if (Clock::now() < next) continue;
    std::string current = playlistFingerprint(servedDir, playlistPath);
    if (current != previous) {
      regenerate(settings, "updated (change detected)", log);
      // Kept whatever the outcome: a failed write is tried again only after the
      // next change.
      previous = std::move(current);
    }
    if (hooks.afterCheck) hooks.afterCheck();
    next = nextTick(next, Clock::now(), period);
  }
}

}  // namespace qk
