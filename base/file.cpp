#include "base/file.h"

namespace qk {

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    reset(std::exchange(o.fd_, -1));
    head_ = std::exchange(o.head_, nullptr);
    headSize_ = std::exchange(o.headSize_, 0);
  }
  return *this;
}

void FileHandle::reset(int fd) {
  unmapHead();
  if (fd_ >= 0) closeDescriptor(fd_);
  fd_ = fd;
}

void FileHandle::adoptMappedHead(const char* head, size_t size) {
  unmapHead();
  head_ = head;
  headSize_ = size;
}

void FileHandle::unmapHead() {
  if (head_ != nullptr) unmapFileHead(head_, headSize_);
  head_ = nullptr;
  headSize_ = 0;
}

FsError readSlicesInTurn(const FileHandle& file, uint64_t offset, const ReadSlice* slices,
                         size_t count, size_t& got) {
  got = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t n = 0;
    if (FsError err = readAt(file, offset + got, slices[i].data, slices[i].size, n);
        err != FsError::none)
      return err;
    got += n;
    if (n < slices[i].size) break;
  }
  return FsError::none;
}

}  // namespace qk
