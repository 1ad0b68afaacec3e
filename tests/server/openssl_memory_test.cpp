#include "server/openssl_memory.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstring>
#include <thread>
#include <vector>

namespace qk::http {
namespace {

// Before main, as the program does it first thing: no test has touched OpenSSL yet.
const bool installed = keepRecordBuffers();

TEST(OpenSslMemory, RecordBuffersGivenBackAreHandedOutAgain) {
  ASSERT_TRUE(installed);

  // A read buffer given back becomes the next write buffer, whole.
  void* read = OPENSSL_malloc(16712);
  ASSERT_NE(read, nullptr);
  const int before = recordBuffersKept();
  OPENSSL_free(read);
  EXPECT_EQ(recordBuffersKept(), before + 1);
  void* write = OPENSSL_malloc(16584);
  EXPECT_EQ(write, read);
  std::memset(write, 0x5A, 17 * 1024);
  // Grown past the size, it is an ordinary block and is not kept.
  void* grown = OPENSSL_realloc(write, 64 * 1024);
  ASSERT_NE(grown, nullptr);
  OPENSSL_free(grown);
  EXPECT_EQ(recordBuffersKept(), before);

  // Other sizes go to the C library, and the keep has a bound.
  OPENSSL_free(OPENSSL_malloc(100));
  OPENSSL_free(OPENSSL_malloc(40 * 1024));
  EXPECT_EQ(recordBuffersKept(), before);
  std::vector<void*> many;
  for (int i = 0; i < 10; ++i) many.push_back(OPENSSL_malloc(16712));
  for (void* p : many) OPENSSL_free(p);
  EXPECT_EQ(recordBuffersKept(), 4);

  // OpenSSL's own answers for empty requests.
  EXPECT_EQ(OPENSSL_malloc(0), nullptr);
  void* p = OPENSSL_realloc(nullptr, 16712);
  EXPECT_EQ(recordBuffersKept(), 3);
  EXPECT_EQ(OPENSSL_realloc(p, 0), nullptr);
  EXPECT_EQ(recordBuffersKept(), 4);
}

TEST(OpenSslMemory, EachThreadKeepsItsOwn) {
  ASSERT_TRUE(installed);
  void* mine = OPENSSL_malloc(16712);
  int keptThere = -1;
  std::thread([&] {
    OPENSSL_free(mine);  // kept by that thread, and freed when it ends
    keptThere = recordBuffersKept();
  }).join();
  EXPECT_EQ(keptThere, 1);
}

}  // namespace
}  // namespace qk::http
