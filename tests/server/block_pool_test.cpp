#include "server/block_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace qk::http {
namespace {

TEST(BlockPool, ReusesFreedBlocksWithinItsBound) {
  BlockPool pool(1024);
  void* a = pool.allocate(100);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % alignof(std::max_align_t), 0u);
  pool.release(a);
  EXPECT_EQ(pool.keptBytes(), 128u);
  EXPECT_EQ(pool.allocate(120), a);  // the same size class comes back
  EXPECT_EQ(pool.keptBytes(), 0u);
  pool.release(a);

  // Freed blocks beyond the bound, and blocks too large to keep, go back to malloc.
  std::vector<void*> many;
  for (int i = 0; i < 20; ++i) many.push_back(pool.allocate(200));
  void* large = pool.allocate(4096);
  for (void* p : many) pool.release(p);
  pool.release(large);
  EXPECT_LE(pool.keptBytes(), 1024u);
  pool.release(nullptr);
}

TEST(BlockPool, CallocAndReallocKeepTheirContracts) {
  BlockPool pool;
  auto* z = static_cast<unsigned char*>(pool.allocate(64));
  std::memset(z, 0xAB, 64);
  pool.release(z);
  auto* zeroed = static_cast<unsigned char*>(pool.allocateZeroed(8, 8));  // reuses z
  for (int i = 0; i < 64; ++i) ASSERT_EQ(zeroed[i], 0) << i;
  EXPECT_EQ(pool.allocateZeroed(std::numeric_limits<size_t>::max() / 2, 4), nullptr);
  EXPECT_EQ(pool.allocate(std::numeric_limits<size_t>::max() - 8), nullptr);

  // Growing through the pooled sizes into a large block and back keeps the bytes.
  auto* p = static_cast<char*>(pool.reallocate(nullptr, 10));
  std::memcpy(p, "0123456789", 10);
  for (size_t size : {40u, 500u, 5000u, 20u}) {
    p = static_cast<char*>(pool.reallocate(p, size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, 10), "0123456789") << size;
  }
  pool.release(p);
  pool.release(zeroed);
}

}  // namespace
}  // namespace qk::http
