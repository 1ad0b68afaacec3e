// The file layer: open-file handles, read-only opening, status, positional and
// exact reads, directory entries, and
// which names may be local file names, with failures sorted into the kinds
// callers answer differently. Platform code behind task-level functions;
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qk {

// Move-only owner of an open file descriptor.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }
  // Closes the descriptor and takes fd instead.
  void reset(int fd = -1);
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class FsError {
  none,
  notFound,       // no such entry
  permission,     // access denied
  notDirectory,   // a leading part of the path is not a directory
  nameTooLong,    // the name is longer than the system allows
  notSeekable,    // positional reads are impossible (a pipe or socket)
  noDescriptors,  // the process or the system has no file descriptor left
  other,
};

// Which file an entry is, and the last change to its status (permissions, owner,
// links, contents): two statuses with equal identities describe the same file in
// the same state of access.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t changeSec = 0;
  int64_t changeNsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct EntryStatus {
  bool isDir = false;
  bool isRegular = false;  // a plain file (not a directory, pipe, device or socket)
  uint64_t size = 0;
  int64_t mtimeSec = 0;   // modification time, seconds since the Unix epoch
  int64_t mtimeNsec = 0;  // and the nanoseconds within that second
  FileIdentity identity;
};

struct DirEntry {
  std::string name;
  bool isDir = false;  // the entry itself; a link to a directory is not one
};

// False for a name (a clean "/"-separated path) that cannot be a local file name
// of this system, so that it is refused before anything is opened.
bool isLocalName(std::string_view name);

// Opens path for reading, following links. Never blocks on a special file.
FsError openReadOnly(const std::string& path, FileHandle& out);

FsError statOpen(const FileHandle& file, EntryStatus& out);

// Status of the entry path names, following links.
FsError statPath(const std::string& path, EntryStatus& out);

// Status of the entry path names itself: a final link is not followed but said
// (isLink), with out describing the link.
FsError statEntry(const std::string& path, EntryStatus& out, bool& isLink);

// Reads up to size bytes at offset without moving the file position; got is the
// number read (less at the end of the file).
FsError readAt(const FileHandle& file, uint64_t offset, char* buf, size_t size, size_t& got);

// Reads exactly size bytes at offset, as readAt does; false on an error or when
// the file ends before them.
inline bool readExactly(const FileHandle& file, uint64_t offset, char* buf, size_t size) {
  size_t got = 0;
  return readAt(file, offset, buf, size, got) == FsError::none && got == size;
}

// A run of memory that a scattered read fills.
struct ReadSlice {
  char* data;
  size_t size;
};

// Reads the file's bytes from offset on into the count slices in turn, as one
// readAt of their total size would; got is the number read in all (less at the
// end of the file). One system call where the system has a vectored positional
// read, so that a body sent in many pieces of one buffer costs one read.
FsError readAtScattered(const FileHandle& file, uint64_t offset, const ReadSlice* slices,
                        size_t count, size_t& got);

// readAtScattered done with one readAt per slice.
FsError readSlicesInTurn(const FileHandle& file, uint64_t offset, const ReadSlice* slices,
                         size_t count, size_t& got);

// Closes a descriptor; for FileHandle.
void closeDescriptor(int fd);

// How many descriptors the process may have open at once.
size_t openFileLimit();

// True where an open file keeps its name in use (Windows): while it is open no
// other file can be renamed over it, and after a delete no new file can take
// its name. Files are then not kept open between requests, so that the server
// never stands in the way of someone saving or replacing a file.
bool openFilesHoldTheirNames();

// All entries of the open directory dir but "." and "..", in the system's order;
// path names it in the error.
Result<std::vector<DirEntry>> readDirectory(const FileHandle& dir, std::string_view path);

// The whole contents of the file at path (a small one: a certificate, a key).
// Failures name the file in the system's text: "open <path>: ...", or "read
// <path>: ..." (a directory among them: "is a directory").
Result<std::string> readWholeFile(std::string_view path);

}  // namespace qk
