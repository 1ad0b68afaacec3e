// The change watcher behind -watch: the settings start-up works out, the fingerprint
// of the files that matter, and the loop that rewrites playlist.json when it changes.
// watchPlaylist runs on the thread that calls it; the other functions are pure or
// keep no state, and all are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/stop_signal.h"

namespace qk {

using LogFn = std::function<void(std::string_view message)>;

struct WatchSettings {
  std::string host;     // as shown on the console
  std::string baseURL;  // scheme://host:port, no trailing "/"
  std::string title;
  std::string servedDir;     // absolute and clean
  std::string playlistPath;  // servedDir/playlist.json
  std::string playlistURL;   // baseURL + "/playlist.json"
};

// Host: hostOption when not empty, else the first LAN address, else "localhost".
// Scheme "https" when tls. Title: titleOption when not empty, else the served
// directory's base name ("/" for the root). An IPv6 literal host is bracketed in the
// URLs so that they stay valid.
WatchSettings watchSettings(std::string_view hostOption, bool tls, long long port,
                            std::string_view titleOption, std::string_view servedDir,
                            const std::vector<std::string>& lanAddresses);

// The two console lines: "watch   : on (host=<host>)\n" and "playlist: <URL>\n".
std::string watchAnnouncement(const WatchSettings& settings);

// One line "<path>|<mtime ns>\n" per counted file below servedDir, in walk order
// (entries sorted by byte order of their names, a directory's contents right after
// it): media, subtitle, audio and .json files; hidden entries, everything below hidden
// directories and the playlist itself left out. Times come from the listing's
// directory, never from opening a file; a file that vanishes drops out. Empty when
// servedDir can't be read.
std::string playlistFingerprint(std::string_view servedDir, std::string_view playlistPath);

// Scans, encodes and writes the playlist, then logs "[watch] playlist.json <reason> —
// N groups, M items", or "[watch] write playlist failed: <error>" instead.
void regenerate(const WatchSettings& settings, std::string_view reason, const LogFn& log);

struct WatchHooks {
  LogFn log;                         // where log lines go; the standard log when empty
  std::function<void()> afterCheck;  // after the first fingerprint and after each tick
};

// The time of the tick after the one due at `due`, given that the check of that tick
// ended at now: due + period, or, when ticks fell due meanwhile, the last of them
// (<= now, so it fires at once) and the following ones keep their phase.
std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point due,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::steady_clock::duration period);

// Writes the playlist at once, then every interval compares the fingerprint with the
// previous one (always taken before the regeneration it led to, the first one
// included) and regenerates once when it differs (also when that write fails: the
// next attempt waits for the next change). Ticks missed while a check runs collapse
// into one. Returns only when stop is requested (never without a signal).
void watchPlaylist(const std::string& servedDir, const std::string& baseURL,
                   const std::string& title, const std::string& playlistPath,
                   std::chrono::milliseconds interval, const StopSignal* stop = nullptr,
                   const WatchHooks& hooks = {});

}  // namespace qk
