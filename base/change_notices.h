// ChangeNotices: word from the system that entries of the file system changed
// (on Linux inotify, with the mount table watched beside it), for a cache that
// must know when what it learnt of a path may no longer hold. Not thread-safe:
// the owner serialises every call.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/file.h"

namespace qk {

class ChangeNotices {
 public:
  // A watched directory and the name in it that a path goes through.
  struct Step {
    int watch = -1;
    std::string name;
  };
  // What a path's meaning depends on: the file it names, and every directory on
  // the way to it from "/", on whichever file system (mounts are watched apart).
  struct Route {
    int fileWatch = -1;
    std::vector<Step> steps;  // top first; the last name is the file's
  };
  struct Notice {
    // Notices were lost, or the mounts changed: anything may have changed.
    bool lost = false;
    int watch = -1;
    // The entry of the watched directory concerned; empty: the watched entry itself.
    std::string name;
  };

  // Null where the system gives no such word, or it cannot be had now.
  static std::unique_ptr<ChangeNotices> open();
  ~ChangeNotices();
  ChangeNotices(const ChangeNotices&) = delete;
  ChangeNotices& operator=(const ChangeNotices&) = delete;

  // Watches the route of path (absolute and clean) to file, open from it, and
  // then gives the status of path as it is now that everything on the way is
  // watched: a change after that is noticed. False when notices cannot cover
  // path (a link on the way, a file that is no longer the one path names, a file
  // or directory on a file system whose changes may bypass this system, no
  // watches left); route then holds what was watched, to be released all the
  // same.
  bool watchRoute(const std::string& path, const FileHandle& file, Route& route,
                  EntryStatus& status);
  // Lets go of one use of each watch of route; a watch that no route uses ends.
  void release(const Route& route);
  // Appends the notices that came since the last drain; one system call when
  // there are none (a wait, without waiting, on an event queue that holds the
  // notices' descriptor and the mount table's: a third of the cost of polling the
  // two).
  void drain(std::vector<Notice>& out);

 private:
  struct Dir {
    int watch = -1;
    uint64_t device = 0;
    bool access = false;  // watched for changes in access too
  };
  ChangeNotices(int fd, int mounts, int ready) : fd_(fd), mounts_(mounts), ready_(ready) {}
  // The watch of the directory at path, for changes in access too when access.
  int watchDirectory(const std::string& path, uint64_t device, bool access);
  void use(int watch);
  // Forgets the directories known at path and below it.
  void forgetDirectories(const std::string& path);

  int fd_ = -1;
  int mounts_ = -1;
  int ready_ = -1;                              // the event queue (level-triggered) of the two
  std::unordered_map<std::string, Dir> dirs_;   // watched directories by path
  std::unordered_map<int, std::string> paths_;  // and their paths by watch
  std::unordered_map<int, size_t> uses_;        // routes using each watch
};

}  // namespace qk
