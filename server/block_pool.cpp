/*
 * Hands out blocks in 32-byte steps and keeps freed ones of up to 1 KiB on one free list per size.
 * The size in the header before each block leads release and reallocate back to its list, so they
 * take only pointers that came from allocate. A free block's link overwrites the caller's first
 * bytes.
 */
#include "server/block_pool.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace qk::http {

namespace {

// Each block starts with a header that records its size (rounded up to the
// granule for pooled blocks); the caller's bytes follow, aligned as malloc's.
struct alignas(std::max_align_t) Header {
  size_t size;
};
constexpr size_t kHeader = sizeof(Header);

Header* headerOf(void* p) { return reinterpret_cast<Header*>(static_cast<char*>(p) - kHeader); }

}  // namespace

BlockPool::~BlockPool() {
  for (FreeBlock*& head : free_) {
    while (head != nullptr) {
      FreeBlock* next = head->next;
      std::free(headerOf(head));
      head = next;
    }
  }
}

void* BlockPool::allocate(size_t size) {
  // Zero bytes still get one granule; 33 become 64, which is class 1.
  const size_t rounded = size == 0 ? kGranule : (size + kGranule - 1) / kGranule * kGranule;
  // Near the top of size_t the rounding wraps to a value below size.
  if (rounded < size || rounded > std::numeric_limits<size_t>::max() - kHeader) return nullptr;
  const size_t cls = rounded / kGranule - 1;
  if (cls < kClasses && free_[cls] != nullptr) {
    FreeBlock* b = free_[cls];
    free_[cls] = b->next;
    kept_ -= rounded;
    return b;
  }
  auto* h = static_cast<Header*>(std::malloc(kHeader + rounded));
  if (h == nullptr) return nullptr;
  h->size = rounded;
  return reinterpret_cast<char*>(h) + kHeader;
}

void BlockPool::release(void* p) {
  if (p == nullptr) return;
  Header* h = headerOf(p);
  const size_t cls = h->size / kGranule - 1;
  // The limit counts rounded sizes without headers; 1024 bytes is class 31, the last one kept.
  if (cls < kClasses && kept_ + h->size <= keptLimit_) {
    auto* b = static_cast<FreeBlock*>(p);
    b->next = free_[cls];
    free_[cls] = b;
    kept_ += h->size;
    return;
  }
  std::free(h);
}

void* BlockPool::allocateZeroed(size_t count, size_t size) {
  if (size != 0 && count > std::numeric_limits<size_t>::max() / size) return nullptr;
  void* p = allocate(count * size);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}

void* BlockPool::reallocate(void* p, size_t size) {
  if (p == nullptr) return allocate(size);
  const size_t old = headerOf(p)->size;
  // A 128-byte block stays in place for 65 to 128 bytes; 64 or fewer move, so shrinking can fail
  // too.
  if (size <= old && size > old / 2) return p;
  void* q = allocate(size);
  if (q == nullptr) return nullptr;  // p stays valid, as with realloc
  std::memcpy(q, p, std::min(old, size));
  release(p);
  return q;
}

}  // namespace qk::http
