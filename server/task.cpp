/*
 * Serves coroutine frames from a per-thread block pool, turning a null block into std::bad_alloc.
 */
#include "server/task.h"

#include "server/block_pool.h"

namespace qk::http {

namespace {

BlockPool& frameBlocks() {
  thread_local BlockPool pool(64 * 1024);
  return pool;
}

}  // namespace

[[gnu::noinline]] void* allocateFrame(std::size_t size) {
  void* p = frameBlocks().allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Uses the calling thread's pool, which need not be the one that allocated p.
[[gnu::noinline]] void releaseFrame(void* p) noexcept { frameBlocks().release(p); }

}  // namespace qk::http
