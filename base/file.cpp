/*
 * Hands a descriptor from one handle to another, closing the one replaced, and fills several
 * buffers from consecutive file ranges.
 */
#include "base/file.h"

namespace qk {

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) reset(std::exchange(o.fd_, -1));
  return *this;
}

void FileHandle::reset(int fd) {
  if (fd_ >= 0) closeDescriptor(fd_);
  fd_ = fd;
}

FsError readSlicesInTurn(const FileHandle& file, uint64_t offset, const ReadSlice* slices,
                         size_t count, size_t& got) {
  got = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t n = 0;
    // On an error, got still counts the slices filled before it.
    if (FsError err = readAt(file, offset + got, slices[i].data, slices[i].size, n);
        err != FsError::none)
      return err;
    got += n;
    // A short slice ends the read, so the bytes got stay contiguous: slices of 4 and 8 with 3
    // bytes left give 3, the second untouched.
    if (n < slices[i].size) break;
  }
  return FsError::none;
}

}  // namespace qk
