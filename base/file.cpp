#include "base/file.h"

namespace qk::http {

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

}  // namespace qk::http
