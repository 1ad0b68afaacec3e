// Small blocks allocated and freed over and over by one owner (an HTTP/2 session:
// stream state, frames, header lists; a serving thread: the queue entries of its
// connections' turns), kept on free lists by size instead of going back to malloc
// each time. Not thread-safe: one owner at a time.
#pragma once

#include <array>
#include <cstddef>

namespace qk::http {

class BlockPool {
 public:
  // At most this many bytes of freed blocks are kept; the rest go back to malloc.
  explicit BlockPool(size_t keptBytes = 32 * 1024) : keptLimit_(keptBytes) {}
  ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // malloc, free, calloc and realloc, with their contracts (nullptr on failure;
  // free and realloc take nullptr). Blocks are aligned as malloc's are.
  void* allocate(size_t size);
  void release(void* p);
  void* allocateZeroed(size_t count, size_t size);
  void* reallocate(void* p, size_t size);

  size_t keptBytes() const { return kept_; }

 private:
  static constexpr size_t kGranule = 32;
  static constexpr size_t kClasses = 32;  // blocks up to 1 KiB are kept
  struct FreeBlock {
    FreeBlock* next;
  };

  std::array<FreeBlock*, kClasses> free_{};
  size_t kept_ = 0;
  const size_t keptLimit_;
};

}  // namespace qk::http
