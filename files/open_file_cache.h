// OpenFileCache: descriptors of plain files kept open briefly between requests,
// so that a file asked for again (a player's ranges, a page's pictures, a load
// test) costs one status lookup of its path instead of open, status and close,
// or only a status read of the kept descriptor where the system reports changes
// (see open). Thread-safe; each serving thread has its own (its handler chain's),
// and one thread of the process closes idle descriptors for all of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/change_notices.h"
#include "base/file.h"
#include "base/speed.h"
#include "http/http.h"

namespace qk::http {

// A descriptor shared by the cache and the replies that send from it; it closes
// when the last of them lets go.
using SharedFile = std::shared_ptr<const FileHandle>;

// Which step of opening failed: finding and opening the entry, or reading the
// status of the open entry.
enum class OpenStep { open, status };

// An opened file and its status, or what failed and at which step.
struct OpenedFile {
  FsError error = FsError::none;
  OpenStep failedAt = OpenStep::open;  // with an error: the step that failed
  SharedFile file;
  EntryStatus status;
  explicit operator bool() const { return error == FsError::none; }
};

// Opens path for reading and reads its status, with no descriptor kept.
OpenedFile openFresh(const std::string& path);

class OpenFileCache {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    size_t capacity = 0;  // most descriptors kept; 0 picks one from the process's limit
    // With capacity 0: the cache is one of this many that share the process's
    // budget (one a serving thread), and keeps its part of it.
    size_t shareOf = 1;
    Clock::duration idle = std::chrono::seconds(1);  // unused this long, a descriptor closes
    // The process's sweeper thread closes idle descriptors; without it, sweep() does.
    bool sweeper = true;
    // Trust the system's change notices where it gives them (built without
    // them, never).
    bool notices = speed::kChangeNotices;
  };

  OpenFileCache();
  explicit OpenFileCache(Options options);
  ~OpenFileCache();
  OpenFileCache(const OpenFileCache&) = delete;
  OpenFileCache& operator=(const OpenFileCache&) = delete;

  // Opens path for reading and gives its status, exactly as opening it afresh
  // when the request arrived would: a kept descriptor is used only while the same
  // file, unchanged in its access, is what path names, as shown by a status
  // lookup of the path made after the request arrived; contents are always read
  // live from the file. Only plain files are kept. When the process is out of
  // descriptors, the kept ones are closed and the open is tried once more.
  // receivedAt: the request's Request::receivedAt (0: unknown, always looked up).
  // A lookup made after that moment for another request is used as it is, since
  // it already shows every change the client could have made before sending.
  // Where the system reports changes, the route of a kept file asked for again
  // (every directory from "/" down, across mounts, and the file) is watched, and
  // the notices queued are read once after the request arrived (one read answers
  // every request that arrived before it): with no notice for the file's route
  // since its last lookup, the path still names the same file, unchanged in its
  // access, and is not looked up again; the file's status is then read from the
  // kept descriptor.
  OpenedFile open(const std::string& path, uint64_t receivedAt);

  // Closes the descriptors unused for the idle time.
  void sweep();
  // Closes every kept descriptor (replies still sending keep theirs).
  void clear();
  size_t size() const;
  size_t capacity() const { return capacity_; }

 private:
  struct Watching;
  struct Slot {
    ~Slot();
    FileHandle file;
    FileIdentity identity;
    std::atomic<uint64_t> lastUse;  // on arrivalClock()
    // What is watched for the slot (route), and the watching it belongs to (null:
    // nothing); set under Watching::mu.
    std::shared_ptr<Watching> watching;
    ChangeNotices::Route route;
    // The status from the latest lookup of the path, and when that lookup began
    // (on arrivalClock()); the mutex guards these and the fields below.
    std::mutex mu;
    EntryStatus status;
    uint64_t checkedAt = 0;
    // covered: route was watched before the latest lookup began, so a change
    // since is noticed. notices: those read for the route; noticesSeen: their
    // count when the latest lookup began. Covered with none since, the lookup holds.
    bool covered = false;
    bool coverable = true;  // false once watching the route failed
    uint64_t notices = 0;
    uint64_t noticesSeen = 0;
    // The kept file's status from the latest read of its descriptor, and when
    // that read began, for covered reuses of requests that arrived before it.
    EntryStatus fileStatus;
    uint64_t fileReadAt = 0;
  };

  std::shared_ptr<Slot> find(const std::string& path) const;
  // Reads the queued notices unless a read began after receivedAt.
  void readNotices(uint64_t receivedAt);
  // Reads them now, under Watching::mu; routes of slots gone stay watched.
  void readNoticesNow();
  // Lets go of the routes of slots gone; under Watching::mu.
  void sweepReleased();
  // Watches path's route for slot (whose file is open from path) and looks the
  // path up; under Watching::mu. False when the route cannot be watched or the
  // path no longer names the slot's file as it was; status is then unset.
  bool cover(const std::string& path, Slot& slot, uint64_t lookupAt);
  void forget(const std::string& path, const std::shared_ptr<Slot>& slot);
  void keep(const std::string& path, const std::shared_ptr<Slot>& slot);

  const size_t capacity_;
  const Clock::duration idle_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;
  // The change notices and what they watch (null: none; every reuse looks the
  // path up), and when the latest read of them began (on arrivalClock()).
  std::shared_ptr<Watching> watching_;
  std::atomic<uint64_t> noticesReadAt_{0};
  // The process's sweeper, shared by the caches that use it (null: none).
  class Sweeper;
  std::shared_ptr<Sweeper> sweeper_;
};

}  // namespace qk::http
