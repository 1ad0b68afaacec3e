#include "server/openssl_memory.h"

#include <openssl/crypto.h>

#include <cstdlib>

#include "base/heap.h"

namespace qk::http {

namespace {

// Requests in [kLeastRecord, kRecordBlock] are taken to be record buffers and
// get a block of kRecordBlock bytes: OpenSSL asks for 16,712 bytes to read
// records and 16,584 to write them (16 KiB of data, a record's overhead and
// alignment), whatever the protocol version.
constexpr std::size_t kLeastRecord = 16 * 1024;
constexpr std::size_t kRecordBlock = 17 * 1024;
// Blocks kept per thread: a connection holds one to read and one to write while
// it works, and the thread works on one at a time.
constexpr int kKept = 4;

// The heap's usable size of a kRecordBlock block: a block given back with this
// size can stand for any record buffer.
std::size_t keptBlockSize = 0;

// Trivially destructible, so that frees in the thread's last moments (OpenSSL's
// own clean-up at exit runs after the thread's destructors) still find it.
struct Kept {
  void* block[kKept];
  int count;
  bool closed;  // the thread is ending: nothing more is kept
};
thread_local Kept kept{};

struct ReleaseAtThreadEnd {
  ~ReleaseAtThreadEnd() {
    while (kept.count > 0) std::free(kept.block[--kept.count]);
    kept.closed = true;
  }
};

void* allocate(std::size_t n, const char*, int) {
  if (n == 0) return nullptr;  // as OpenSSL's own allocator answers
  if (n < kLeastRecord || n > kRecordBlock) return std::malloc(n);
  if (kept.count > 0) return kept.block[--kept.count];
  return std::malloc(kRecordBlock);
}

void release(void* p, const char*, int) {
  if (p == nullptr) return;
  if (!kept.closed && kept.count < kKept && qk::heapBlockSize(p) == keptBlockSize) {
    static thread_local ReleaseAtThreadEnd releaser;  // registered by the first block kept
    kept.block[kept.count++] = p;
    return;
  }
  std::free(p);
}

void* reallocate(void* p, std::size_t n, const char* file, int line) {
  if (p == nullptr) return allocate(n, file, line);
  if (n == 0) {
    release(p, file, line);
    return nullptr;
  }
  return std::realloc(p, n);
}

}  // namespace

bool keepRecordBuffers() {
  if (keptBlockSize == 0) {
    void* probe = std::malloc(kRecordBlock);
    if (probe == nullptr) return false;
    keptBlockSize = qk::heapBlockSize(probe);
    std::free(probe);
  }
  return CRYPTO_set_mem_functions(allocate, reallocate, release) == 1;
}

int recordBuffersKept() { return kept.count; }

}  // namespace qk::http
