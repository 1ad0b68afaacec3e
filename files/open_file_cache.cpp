#include "files/open_file_cache.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <utility>
#include <vector>

namespace qk::http {

namespace {

// An eighth of the descriptors the process may open, so that connections keep
// the rest, and at most 256, split evenly among the caches that share it (more
// caches than that keep none, so the bound holds for the process); none where
// an open file would keep its name in use.
size_t capacityFor(size_t requested, size_t shareOf) {
  if (requested > 0) return requested;
  if (openFilesHoldTheirNames()) return 0;
  const size_t budget = std::min<size_t>(openFileLimit() / 8, 256);
  return budget / std::max<size_t>(shareOf, 1);
}

}  // namespace

OpenFileCache::OpenFileCache() : OpenFileCache(Options{}) {}

// One thread for every cache of the process (one a serving thread): each is
// swept every half of its idle time while it keeps something, so a descriptor
// stays open at most one and a half idle times after its last use. With nothing
// kept anywhere the thread sleeps until something is. It lives while a cache
// uses it. Its wake-up is a condition variable, not a std::stop_token wait,
// whose stop callback can hang the join with MinGW-w64's C++ library (see
// base/stop_signal.h).
class OpenFileCache::Sweeper {
 public:
  // The process's sweeper, started by the first cache that asks for it.
  static std::shared_ptr<Sweeper> shared() {
    static std::mutex made;
    static std::weak_ptr<Sweeper> current;
    std::lock_guard lock(made);
    std::shared_ptr<Sweeper> s = current.lock();
    if (!s) {
      s = std::make_shared<Sweeper>();
      current = s;
    }
    return s;
  }

  Sweeper() : thread_([this] { run(); }) {}
  ~Sweeper() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void add(OpenFileCache* cache) {
    std::lock_guard lock(mu_);
    caches_.push_back(cache);
  }
  // Once this returns, cache is not being swept and never will be.
  void remove(OpenFileCache* cache) {
    std::lock_guard lock(mu_);
    std::erase(caches_, cache);
  }
  // A cache keeps a first descriptor. Called with none of the cache's locks held
  // (the thread takes them under its own).
  void kept() {
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    wake_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || pending_; });
      if (stopping_) return;
      pending_ = false;
      // Rounds while anything is kept; a cache that keeps a first descriptor
      // meanwhile sets pending_, which keeps them going.
      for (;;) {
        if (wake_.wait_until(lock, Clock::now() + period(), [this] { return stopping_; })) return;
        bool keeping = pending_;
        pending_ = false;
        for (OpenFileCache* c : caches_) {
          c->sweep();
          keeping = keeping || c->size() > 0;
        }
        if (!keeping) break;
      }
    }
  }

  // The shortest of the caches' sweep periods.
  Clock::duration period() const {
    Clock::duration p = std::chrono::hours(1);
    for (const OpenFileCache* c : caches_)
      p = std::min(p, std::max<Clock::duration>(c->idle_ / 2, std::chrono::milliseconds(10)));
    return p;
  }

  std::mutex mu_;  // taken before any cache's own
  std::condition_variable wake_;
  bool stopping_ = false;
  bool pending_ = false;
  std::vector<OpenFileCache*> caches_;
  std::thread thread_;  // last: started once the members above are made
};

// The change notices and the routes they watch, shared by the cache and its slots
// (a slot may outlive the cache in a reply still sending).
struct OpenFileCache::Watching {
  // Taken before OpenFileCache::mu_ and any Slot::mu.
  std::mutex mu;
  std::unique_ptr<ChangeNotices> notices;
  std::vector<ChangeNotices::Notice> read;  // the notices of the latest read
  // Routes of slots that went, released at the next read: a slot goes on any
  // thread, under any lock but this one.
  std::mutex releasedMu;
  std::vector<ChangeNotices::Route> released;
};

OpenFileCache::Slot::~Slot() {
  if (!watching) return;
  std::lock_guard lock(watching->releasedMu);
  watching->released.push_back(std::move(route));
}

OpenFileCache::OpenFileCache(Options options)
    : capacity_(capacityFor(options.capacity, options.shareOf)), idle_(options.idle) {
  if (capacity_ > 0 && options.notices) {
    if (std::unique_ptr<ChangeNotices> notices = ChangeNotices::open()) {
      watching_ = std::make_shared<Watching>();
      watching_->notices = std::move(notices);
    }
  }
  if (options.sweeper && capacity_ > 0) {
    sweeper_ = Sweeper::shared();
    sweeper_->add(this);
  }
}

OpenFileCache::~OpenFileCache() {
  if (sweeper_) sweeper_->remove(this);
}

std::shared_ptr<OpenFileCache::Slot> OpenFileCache::find(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = slots_.find(path);
  return it == slots_.end() ? nullptr : it->second;
}

void OpenFileCache::forget(const std::string& path, const std::shared_ptr<Slot>& slot) {
  std::shared_ptr<Slot> gone;  // closed after the lock is let go
  std::lock_guard lock(mu_);
  auto it = slots_.find(path);
  if (it != slots_.end() && it->second == slot) {
    gone = std::move(it->second);
    slots_.erase(it);
  }
}

void OpenFileCache::keep(const std::string& path, const std::shared_ptr<Slot>& slot) {
  std::shared_ptr<Slot> gone;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(path);
    if (it != slots_.end()) {
      gone = std::exchange(it->second, slot);
    } else {
      if (slots_.size() >= capacity_) {
        // Full: the least recently used one makes room.
        auto oldest =
            std::min_element(slots_.begin(), slots_.end(), [](const auto& a, const auto& b) {
              return a.second->lastUse.load(std::memory_order_relaxed) <
                     b.second->lastUse.load(std::memory_order_relaxed);
            });
        gone = std::move(oldest->second);
        slots_.erase(oldest);
      }
      first = slots_.empty();
      slots_.emplace(path, slot);
    }
  }
  if (first && sweeper_) sweeper_->kept();
}

namespace {

// How a notice bears on a route: not at all, on the file it leads to (its
// contents, status or name), or on the way there (a directory on it moved,
// went or changed in access; the route may no longer be what is watched).
enum class Bearing { none, file, way };

Bearing bearing(const ChangeNotices::Route& route, const ChangeNotices::Notice& n) {
  if (n.lost) return Bearing::way;
  if (n.watch == route.fileWatch) return Bearing::file;
  for (size_t i = 0; i < route.steps.size(); ++i) {
    const ChangeNotices::Step& step = route.steps[i];
    if (step.watch != n.watch) continue;
    if (n.name.empty()) return Bearing::way;
    if (n.name == step.name) return i + 1 == route.steps.size() ? Bearing::file : Bearing::way;
  }
  return Bearing::none;
}

}  // namespace

void OpenFileCache::sweepReleased() {
  std::vector<ChangeNotices::Route> released;
  {
    std::lock_guard lock(watching_->releasedMu);
    released.swap(watching_->released);
  }
  for (const ChangeNotices::Route& route : released) watching_->notices->release(route);
}

void OpenFileCache::readNotices(uint64_t receivedAt) {
  if (noticesReadAt_.load(std::memory_order_acquire) > receivedAt) return;
  std::lock_guard watchLock(watching_->mu);
  if (noticesReadAt_.load(std::memory_order_relaxed) > receivedAt) return;
  readNoticesNow();
  sweepReleased();
}

void OpenFileCache::readNoticesNow() {
  Watching& w = *watching_;
  const uint64_t at = arrivalClock();
  w.read.clear();
  w.notices->drain(w.read);
  if (!w.read.empty()) {
    std::lock_guard lock(mu_);
    for (auto& [path, slot] : slots_) {
      if (!slot->watching) continue;
      Bearing most = Bearing::none;
      for (const ChangeNotices::Notice& n : w.read) {
        const Bearing b = bearing(slot->route, n);
        if (b > most) most = b;
        if (most == Bearing::way) break;
      }
      if (most == Bearing::none) continue;
      std::lock_guard slotLock(slot->mu);
      ++slot->notices;
      if (most == Bearing::way) slot->covered = false;
    }
  }
  noticesReadAt_.store(at, std::memory_order_release);
}

bool OpenFileCache::cover(const std::string& path, Slot& slot, uint64_t lookupAt) {
  // What is queued first, so that what the notices know of directories is current.
  readNoticesNow();
  uint64_t seen;
  {
    std::lock_guard lock(slot.mu);
    seen = slot.notices;
  }
  ChangeNotices& notices = *watching_->notices;
  ChangeNotices::Route route;
  EntryStatus now;
  const bool watched = notices.watchRoute(path, slot.file, route, now);
  // Routes of slots gone are let go only now: a file opened again in place of
  // one that changed finds its directories still watched.
  sweepReleased();
  if (!watched || now.identity != slot.identity) {
    notices.release(route);
    std::lock_guard lock(slot.mu);
    slot.coverable = false;
    return false;
  }
  if (slot.watching) notices.release(slot.route);
  slot.route = std::move(route);
  slot.watching = watching_;
  std::lock_guard lock(slot.mu);
  slot.covered = true;
  slot.noticesSeen = seen;
  slot.status = now;
  slot.checkedAt = std::max(slot.checkedAt, lookupAt);
  return true;
}

OpenedFile openFresh(const std::string& path) {
  OpenedFile out;
  FileHandle fresh;
  out.error = openReadOnly(path, fresh);
  if (out.error != FsError::none) return out;
  out.failedAt = OpenStep::status;
  out.error = statOpen(fresh, out.status);
  if (out.error != FsError::none) return out;
  out.file = std::make_shared<const FileHandle>(std::move(fresh));
  return out;
}

OpenedFile OpenFileCache::open(const std::string& path, uint64_t receivedAt) {
  OpenedFile out;
  // When this lookup began; it shows what changed before then.
  const uint64_t lookupAt = arrivalClock();
  if (capacity_ > 0) {
    if (std::shared_ptr<Slot> slot = find(path)) {
      auto reuse = [&] {
        slot->lastUse.store(lookupAt, std::memory_order_relaxed);
        out.status = slot->status;
        out.file = SharedFile(slot, &slot->file);
      };
      if (receivedAt != 0) {
        bool covered;
        {
          std::lock_guard lock(slot->mu);
          if (slot->checkedAt > receivedAt) {
            reuse();
            return out;
          }
          covered = slot->covered;
        }
        if (covered) {
          readNotices(receivedAt);
          bool holds, read = false;
          EntryStatus now;
          {
            std::lock_guard lock(slot->mu);
            holds = slot->covered && slot->notices == slot->noticesSeen;
            if (holds && slot->fileReadAt > receivedAt) {
              now = slot->fileStatus;
              read = true;
            }
          }
          // The path still names the file, unchanged in its access; what the file
          // now is (size, times, type) is read from it, since the system does not
          // report every change of those (the times a write through a shared
          // mapping moves). One read answers the requests that arrived before it.
          if (holds && !read && statOpen(slot->file, now) == FsError::none && now.isRegular) {
            read = true;
            std::lock_guard lock(slot->mu);
            if (lookupAt > slot->fileReadAt) {
              slot->fileStatus = now;
              slot->fileReadAt = lookupAt;
            }
          }
          if (read) {
            slot->lastUse.store(lookupAt, std::memory_order_relaxed);
            out.status = now;
            out.file = SharedFile(slot, &slot->file);
            return out;
          }
        }
      }
      // Otherwise the path is looked up again: a file replaced (by rename, or
      // deleted and made anew), moved away, or changed in its permissions is
      // opened afresh, so the answer is what a new open would give.
      uint64_t seen;
      bool recover;
      {
        std::lock_guard lock(slot->mu);
        seen = slot->notices;
        recover = watching_ && !slot->covered && slot->coverable;
      }
      if (recover) {
        // Asked for again, or its route changed: watched (anew), with the lookup
        // that comes with it.
        std::lock_guard watchLock(watching_->mu);
        if (cover(path, *slot, lookupAt)) {
          std::lock_guard lock(slot->mu);
          reuse();
          return out;
        }
      }
      EntryStatus now;
      if (statPath(path, now) == FsError::none && now.isRegular && now.identity == slot->identity) {
        slot->lastUse.store(lookupAt, std::memory_order_relaxed);
        {
          std::lock_guard lock(slot->mu);
          if (lookupAt > slot->checkedAt) {
            slot->status = now;
            slot->checkedAt = lookupAt;
            slot->noticesSeen = seen;
          }
        }
        out.status = now;
        out.file = SharedFile(slot, &slot->file);
        return out;
      }
      forget(path, slot);
    }
  }

  FileHandle fresh;
  out.error = openReadOnly(path, fresh);
  if (out.error == FsError::noDescriptors && size() > 0) {
    clear();
    out.error = openReadOnly(path, fresh);
  }
  if (out.error != FsError::none) return out;
  out.failedAt = OpenStep::status;
  out.error = statOpen(fresh, out.status);
  if (out.error != FsError::none) return out;
  const EntryStatus& status = out.status;
  if (capacity_ == 0 || !status.isRegular) {
    out.file = std::make_shared<const FileHandle>(std::move(fresh));
    return out;
  }
  auto slot = std::make_shared<Slot>();
  slot->file = std::move(fresh);
  slot->identity = status.identity;
  slot->lastUse.store(lookupAt, std::memory_order_relaxed);
  slot->status = status;
  slot->checkedAt = lookupAt;
  // Its route is watched when the file is asked for again (most files a player
  // fetches, it fetches once).
  keep(path, slot);
  out.file = SharedFile(slot, &slot->file);
  return out;
}

void OpenFileCache::sweep() {
  std::vector<std::shared_ptr<Slot>> gone;
  const uint64_t now = arrivalClock();
  const uint64_t idle =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(idle_).count());
  const uint64_t oldest = now > idle ? now - idle : 0;
  {
    std::lock_guard lock(mu_);
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (it->second->lastUse.load(std::memory_order_relaxed) <= oldest) {
        gone.push_back(std::move(it->second));
        it = slots_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (watching_ && !gone.empty()) {
    gone.clear();  // replies still sending keep theirs
    std::lock_guard watchLock(watching_->mu);
    sweepReleased();
  }
}

void OpenFileCache::clear() {
  std::unordered_map<std::string, std::shared_ptr<Slot>> gone;
  std::lock_guard lock(mu_);
  gone.swap(slots_);
}

size_t OpenFileCache::size() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

}  // namespace qk::http
