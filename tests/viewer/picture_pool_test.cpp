// The memory decoded pictures are written to, kept across decoders: reused across sizes, kept
// within its limits, and never handing one decoder's pixels to another.
#include "platform/decoder/impl/picture_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace molvex_viewer {
namespace {

namespace dec = molvex_platform::decoder;
constexpr std::size_t kMiB = std::size_t(1) << 20;

bool all_zero(const std::uint8_t* data, std::size_t n) {
  return std::all_of(data, data + n, [](std::uint8_t b) { return b == 0; });
}

struct ClearCase {
  const char* name;
  bool warmed_in_between;  // the new decoder's prepare warmed the pool before it took the block
};

class PicturePoolClearing : public ::testing::TestWithParam<ClearCase> {};

TEST_P(PicturePoolClearing, ABlockAnotherDecoderWroteIsClearedBeforeANewOneTakesIt) {
  dec::PicturePool pool({});
  dec::PicturePool::Block* old = pool.take(3 * kMiB, 1);
  ASSERT_NE(old, nullptr);
  std::memset(old->data, 0xAB, 3 * kMiB);
  pool.give_back(old);
  if (GetParam().warmed_in_between) pool.warm(kMiB, 1, 2);
  dec::PicturePool::Block* next = pool.take(kMiB, 2);
  ASSERT_EQ(next, old) << "the free block, not a new one";
  EXPECT_TRUE(all_zero(next->data, 3 * kMiB)) << "the last decoder's pixels";
  std::memset(next->data, 0xCD, kMiB);
  pool.give_back(next);
  // Its own pictures, taken again by the same decoder, need no clearing.
  dec::PicturePool::Block* again = pool.take(kMiB, 2);
  EXPECT_EQ(again->data[0], 0xCD);
  pool.give_back(again);
  EXPECT_EQ(pool.blocks_made(), 1u);
}

INSTANTIATE_TEST_SUITE_P(When, PicturePoolClearing,
                         ::testing::Values(ClearCase{"Taken", false}, ClearCase{"Warmed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PicturePool, FreeBlocksServeSmallerPicturesAndAreKeptWithinTheLimitsLargestFirst) {
  dec::PicturePool pool({.kept_bytes = 8 * kMiB, .kept_blocks = 2});
  dec::PicturePool::Block* a = pool.take(3 * kMiB, 1);  // 4 MiB
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->size, 4 * kMiB);
  pool.give_back(a);
  dec::PicturePool::Block* smaller = pool.take(kMiB, 1);
  EXPECT_EQ(smaller, a);
  dec::PicturePool::Block* larger = pool.take(5 * kMiB, 1);  // 6 MiB, while the other is taken
  ASSERT_NE(larger, nullptr);
  EXPECT_EQ(pool.blocks_made(), 2u);
  pool.give_back(smaller);
  pool.give_back(larger);
  // 10 MiB free is over the 8 MiB kept: the smaller block goes, the one that serves either size stays.
  EXPECT_EQ(pool.free_blocks(), 1u);
  dec::PicturePool::Block* again = pool.take(5 * kMiB, 1);
  EXPECT_EQ(again, larger);
  pool.give_back(again);
  EXPECT_EQ(pool.blocks_made(), 2u);
  // Beyond the count: three given back, two kept.
  dec::PicturePool::Block* taken[3] = {pool.take(kMiB, 1), pool.take(kMiB, 1), pool.take(kMiB, 1)};
  for (auto* b : taken) pool.give_back(b);
  EXPECT_EQ(pool.free_blocks(), 2u);
}

TEST(PicturePool, WarmingLaterFaultsInTheBlocksOnItsOwnThread) {
  dec::PicturePool pool({});
  pool.warm_later(3 * kMiB, 3, 1);
  pool.wait_warmed();
  EXPECT_EQ(pool.free_blocks(), 3u);
  EXPECT_EQ(pool.blocks_made(), 3u);
  dec::PicturePool::Block* taken[3] = {pool.take(3 * kMiB, 1), pool.take(3 * kMiB, 1), pool.take(3 * kMiB, 1)};
  EXPECT_EQ(pool.blocks_made(), 3u) << "a picture waited for memory warmed ahead";
  for (auto* b : taken) {
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(all_zero(b->data, 3 * kMiB));
    pool.give_back(b);
  }
}

}  // namespace
}  // namespace molvex_viewer
