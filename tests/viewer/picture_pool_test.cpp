// The memory decoded pictures are written to, kept across decoders: reused across sizes, kept
// within its limits, and never handing one decoder's pixels to another.
#include "platform/decoder/impl/picture_pool.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "platform/decoder/decoder.hpp"
#include "platform/decoder/testing/h264_syntax.hpp"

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

// Once no decoder needs them (each `forget` below), free blocks are kept within the flat limits.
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
  pool.forget(1);
  // 10 MiB free is over the 8 MiB kept: the smaller block goes, the one that serves either size stays.
  EXPECT_EQ(pool.free_blocks(), 1u);
  dec::PicturePool::Block* again = pool.take(5 * kMiB, 1);
  EXPECT_EQ(again, larger);
  pool.give_back(again);
  EXPECT_EQ(pool.blocks_made(), 2u);
  // Beyond the count: three given back, two kept.
  dec::PicturePool::Block* taken[3] = {pool.take(kMiB, 1), pool.take(kMiB, 1), pool.take(kMiB, 1)};
  for (auto* b : taken) pool.give_back(b);
  pool.forget(1);
  EXPECT_EQ(pool.free_blocks(), 2u);
}

// A decoder's pictures of one size, as a session takes them: each frame one new picture while the
// references and the pictures shown keep `in_flight` taken. Returns the blocks made per frame.
std::vector<std::size_t> play(dec::PicturePool& pool, std::size_t bytes, std::size_t in_flight, int frames,
                              std::uint64_t owner, std::vector<dec::PicturePool::Block*>& held) {
  std::vector<std::size_t> made;
  for (int f = 0; f < frames; ++f) {
    const std::size_t before = pool.blocks_made();
    dec::PicturePool::Block* b = pool.take(bytes, owner);
    EXPECT_NE(b, nullptr);
    if (!b) break;
    held.push_back(b);
    if (held.size() > in_flight) {
      pool.give_back(held.front());
      held.erase(held.begin());
    }
    made.push_back(pool.blocks_made() - before);
  }
  return made;
}

// Blocks larger than the flat limit were released as each came back, so every frame mapped and
// faulted in a fresh one. The pool keeps what the current size had in flight; a new size, or the
// decoder's end, leaves only the flat limit.
TEST(PicturePool, KeepsWhatTheCurrentSizeHasInFlightAndNoMoreAfterASizeChangeOrTheEnd) {
  dec::PicturePool pool({.kept_bytes = 8 * kMiB, .kept_blocks = 6, .needed_bytes = 64 * kMiB});
  std::vector<dec::PicturePool::Block*> held;
  const auto large = play(pool, 11 * kMiB, 3, 20, 1, held);  // 12 MiB blocks
  EXPECT_EQ(std::count(large.begin() + 4, large.end(), 1u), 0) << "a fresh block after the first four frames";
  EXPECT_LE(pool.blocks_made(), 4u);
  // The size changes: the large pictures in flight come back and only the flat limit keeps any.
  const auto small = play(pool, 3 * kMiB, 3, 20, 1, held);  // 4 MiB blocks
  // The large blocks serve while they come back; then the small size's own four are made.
  EXPECT_EQ(std::count(small.begin() + 5, small.end(), 1u), 0);
  EXPECT_LE(pool.bytes_held(), 4 * 4 * kMiB + 8 * kMiB);
  for (auto* b : held) pool.give_back(b);
  held.clear();
  EXPECT_LE(pool.bytes_held(), 4 * 4 * kMiB + 8 * kMiB);
  pool.forget(1);
  EXPECT_LE(pool.bytes_held(), 8 * kMiB);
}

// What the decoders' sizes need is kept within its own bound.
TEST(PicturePool, WhatTheDecodersNeedIsBounded) {
  dec::PicturePool pool({.kept_bytes = 0, .kept_blocks = 0, .needed_bytes = 8 * kMiB, .needed_blocks = 16});
  std::vector<dec::PicturePool::Block*> held;
  play(pool, kMiB, 6, 6, 1, held);  // six 2 MiB blocks in flight at once
  for (auto* b : held) pool.give_back(b);
  EXPECT_EQ(pool.free_blocks(), 4u);
  dec::PicturePool per_decoder({.kept_bytes = 0, .kept_blocks = 0, .needed_blocks = 2});
  held.clear();
  play(per_decoder, kMiB, 6, 6, 1, held);
  for (auto* b : held) per_decoder.give_back(b);
  EXPECT_EQ(per_decoder.free_blocks(), 2u);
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

// Huge pages off for the process while it lives, as where the kernel or the user keeps them off.
struct NoHugePages {
  NoHugePages() { ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0); }
  ~NoHugePages() { ::prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0); }
};

// An 8192x4352 session through the decoder with the renderer's hold on the last two pictures: its
// pictures (54 MiB each, some 13 800 page faults without huge pages) were over the flat limit, so
// every frame mapped and faulted in a fresh block. After the first frames it maps none; its end
// leaves only the flat limit.
TEST(PicturePool, An8KSessionReusesItsBlocksWithHugePagesOff) {
  namespace syn = dec::testing;
  const NoHugePages no_huge_pages;
  ASSERT_EQ(::prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0), 1);
  const syn::SliceLayout layout{.deblocking_control = false};  // the plain PPS
  constexpr std::uint32_t kMbs = 512 * 272;
  // A grey key frame: every block intra 16x16, DC predicted, nothing coded.
  syn::SliceHeader key;
  key.nal_header = 0x65;
  key.slice_type = 7;
  for (std::uint32_t i = 0; i < kMbs; ++i) {
    for (bool bit : {false, false, true, false, false, true, true, true}) key.data.push_back(bit);  // ue 3, ue 0, se 0, no DC
  }
  std::vector<syn::Bytes> frames{
      syn::annexb({syn::make_sps({.mbs_w = 512, .mbs_h = 272, .refs = 1}), syn::plain_pps(), syn::make_slice(key, layout)})};
  for (std::uint32_t n = 1; n < 12; ++n) {
    syn::SliceHeader skipped;
    skipped.frame_num = n;
    skipped.data = syn::skip_run(kMbs);
    frames.push_back(syn::annexb({syn::make_slice(skipped, layout)}));
  }
  auto& pool = dec::PicturePool::shared();
  std::vector<std::size_t> fresh;
  {
    auto d = std::get<std::unique_ptr<dec::VideoDecoder>>(dec::make_decoder(dec::Codec::h264));
    std::deque<dec::DecodedPicture> shown;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const std::size_t before = pool.blocks_made();
      auto r = d->decode(frames[i], i == 0);
      auto* p = std::get_if<dec::DecodedPicture>(&r);
      ASSERT_NE(p, nullptr) << i;
      ASSERT_EQ(p->width, 8192u);
      shown.push_back(*p);
      if (shown.size() > 2) shown.pop_front();
      fresh.push_back(pool.blocks_made() - before);
    }
  }
  std::size_t late = 0;
  for (std::size_t i = 5; i < fresh.size(); ++i) late += fresh[i];
  EXPECT_EQ(late, 0u) << "fresh blocks in the frames after the fifth";
  EXPECT_LE(pool.bytes_held(), dec::PicturePool::Limits{}.kept_bytes) << "kept after the session ended";
}

}  // namespace
}  // namespace molvex_viewer
