#include "scripter/pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace orv {
namespace {

// Blocks of every size class and beyond: aligned, writable over their whole size, counted
// while in use, and distinct from each other while held.
TEST(Pool, BlocksAreAlignedDistinctAndCounted) {
  const size_t sizes[] = {1, 15, 16, 17, 288, 504, 568, k_pool_max_block, k_pool_max_block + 1, 65536};
  size_t before = pool_blocks_in_use();
  std::vector<std::pair<void*, size_t>> held;
  for (int round = 0; round < 3; ++round)
    for (size_t size : sizes) {
      void* b = pool_allocate(size);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u) << size;
      std::memset(b, 0xAB, size);
      for (const auto& [other, other_size] : held) {
        auto* p = static_cast<char*>(b);
        auto* q = static_cast<char*>(other);
        EXPECT_TRUE(p + size <= q || q + other_size <= p) << size << " overlaps " << other_size;
      }
      held.emplace_back(b, size);
    }
  EXPECT_EQ(pool_blocks_in_use(), before + held.size());
  for (const auto& [b, size] : held) pool_release(b, size);
  EXPECT_EQ(pool_blocks_in_use(), before);
  pool_release(nullptr, 16);
  EXPECT_EQ(pool_blocks_in_use(), before);
}

#ifndef ORV_SANITIZED
// A released block is what the next request of its size class gets: a call that runs again
// reuses its predecessor's blocks.
TEST(Pool, ReleasedBlockIsReusedBySameClass) {
  void* a = pool_allocate(300);
  pool_release(a, 300);
  void* b = pool_allocate(290);  // same 16-byte class
  EXPECT_EQ(a, b);
  void* c = pool_allocate(300);
  EXPECT_NE(b, c);
  pool_release(b, 290);
  pool_release(c, 300);
}
#endif

}  // namespace
}  // namespace orv
