// What refined areas keep, and what the libx264 backend spends keeping them: blocks at their target
// left alone while the rest moves, a key frame the viewer asks for that keeps the refined picture
// as far as the rate allows, a large change of new content within the limit, and still text
// refined beyond its target once it has been still a while. Checked by decoding the output with
// libavcodec.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "tests/platform/encoder/x264_test_kit.hpp"

namespace {

using namespace x264_test_kit;

// The page's blocks beside with_animation's region: all but that region and a block around it (its
// edge is filtered with the moving pixels beside it).
bool beside_animation(std::uint32_t block, std::uint32_t columns) {
  const std::uint32_t bx = block % columns, by = block / columns;
  return !(bx >= 400 / 16 - 1 && bx <= (400 + 224) / 16 && by <= (16 + 128) / 16);
}

// Encodes `page` under the animation from frame `from` on, until every block of the page is shown
// at `still_qp` or finer or as close to its source (see settle_still_page), at most `frames`
// frames. Returns the frame after the one it settled at, -1 when it did not.
int settle_beside_animation(DecodedSession& run, const PixelBuffer& page, int from, int frames, std::int64_t step,
                            int still_qp, std::mt19937& rng) {
  const std::uint32_t w = page.width(), columns = w / 16;
  std::vector<int> shown_qp(run.decoder.block_qp.size(), 99);
  std::vector<std::uint8_t> before = run.decoder.luma;
  for (int i = from; i < from + frames; ++i) {
    auto now = with_animation(page, i, rng);
    EXPECT_EQ(run.session->encode(now, i * step, false), 0);
    bool settled = true;
    for (std::uint32_t b = 0; b < shown_qp.size(); ++b) {
      if (!beside_animation(b, columns)) continue;
      const std::uint32_t bx = (b % columns) * 16, by = (b / columns) * 16;
      bool moved = false;
      int sum = 0;
      for (std::uint32_t y = by; y < by + 16; ++y) {
        moved = moved || !std::equal(before.begin() + y * w + bx, before.begin() + y * w + bx + 16,
                                     run.decoder.luma.begin() + y * w + bx);
        for (std::uint32_t x = bx; x < bx + 16; ++x) sum += std::abs(int(run.decoder.luma[y * w + x]) - int(now->y_at(x, y)));
      }
      if (moved) shown_qp[b] = run.decoder.block_qp[b];
      settled = settled && (shown_qp[b] <= still_qp || sum <= 256);
    }
    before = run.decoder.luma;
    if (settled) return i + 1;
  }
  return -1;
}

// `under` with grainy video over its right half, a new picture for each `index`.
std::shared_ptr<PixelBuffer> with_video(const PixelBuffer& under, int index, std::mt19937& rng) {
  const std::uint32_t w = under.width(), h = under.height();
  auto pic = std::make_shared<PixelBuffer>(under);
  auto grain = picture(index, rng, w, h);
  for (std::uint32_t y = 0; y < h; ++y) std::copy_n(grain->y() + y * grain->stride() + w / 2, w / 2, pic->y() + y * pic->stride() + w / 2);
  return numbered(pic);
}

// A page of text beside a region that never stops moving, at rates where the region takes most of
// what a frame may spend, so its quantiser goes up and down. Once the page is at its target it
// stays there: no frame re-codes its blocks again while the region goes on (frames of their own,
// which re-code still blocks and nothing else, are at most 2 % of the frames), and the page is
// still as sharp at the end.
TEST_F(X264Test, RefinedBlocksAreNotCodedAgainWhileTheRestMoves) {
  constexpr std::uint32_t w = 960, h = 544;
  constexpr int kStillQp = 22;
  struct Case {
    std::uint32_t bps, fps;
  };
  for (const Case c : {Case{2'000'000, 60}, Case{1'200'000, 30}}) {
    SCOPED_TRACE(c.bps);
    const std::int64_t step = 1'000'000 / c.fps;
    DecodedSession run(w, h, {c.bps, c.fps, c.bps * 3 / 16, 1.0, kStillQp});
    ASSERT_TRUE(run.session);
    auto blank = numbered(text_page(w, h, 0));
    std::fill(blank->y(), blank->y() + blank->stride() * h, std::uint8_t(235));
    int i = 0;
    for (; i < int(c.fps); ++i) ASSERT_EQ(run.session->encode(with_animation(*blank, i, rng), i * step, false), 0);
    auto page = text_page(w, h, 5);
    i = settle_beside_animation(run, *page, i, 4 * int(c.fps), step, kStillQp, rng);
    ASSERT_GE(i, 0) << "the page never reached its target";
    const std::size_t from = run.sent.size();
    for (const int end = i + 3 * int(c.fps); i < end; ++i) {
      ASSERT_EQ(run.session->encode(with_animation(*page, i, rng), i * step, false), 0);
    }
    // Frames of their own (stamped just after a picture's) re-code still blocks and nothing else.
    std::size_t own = 0;
    for (std::size_t f = from; f < run.sent.size(); ++f) own += run.sent[f].first % step != 0;
    EXPECT_LE(double(own), 0.02 * double(run.sent.size() - from)) << own << " frames of their own in " << run.sent.size() - from;
    const std::uint32_t columns = w / 16;
    for (std::uint32_t b = 0; b < run.decoder.block_qp.size(); ++b) {
      if (!beside_animation(b, columns)) continue;
      const std::uint32_t bx = (b % columns) * 16, by = (b / columns) * 16;
      int sum = 0;
      for (std::uint32_t y = by; y < by + 16; ++y) {
        for (std::uint32_t x = bx; x < bx + 16; ++x) sum += std::abs(int(run.decoder.luma[y * w + x]) - int(page->y_at(x, y)));
      }
      EXPECT_LT(sum, 6 * 256) << "block " << b % columns << "," << b / columns << " went off";
    }
    EXPECT_LE(run.worst_second_bits(), 1.5 * c.bps * 1.05);
  }
}

// A page refined to the still target, alone or beside grainy video, then a key frame asked for (the
// viewer lost a frame), at rates where 0.3 s of the rate (what such a key frame may take) does not
// hold the picture at the target: the key frame is as fine as that allows, taking most of it and
// no more, and the limit holds. Video's bits fall far faster with the quantiser than text's.
TEST_F(X264Test, ARequestedKeyFrameIsAsFineAsItsShareOfTheRateAllows) {
  constexpr std::uint32_t w = 640, h = 352;
  constexpr int kStillQp = 22;
  constexpr std::int64_t kStep = 33'333;
  struct Case {
    std::uint32_t bps;
    bool animated;
  };
  for (const Case c : {Case{1'200'000, false}, Case{800'000, false}, Case{1'200'000, true}, Case{800'000, true}}) {
    SCOPED_TRACE(testing::Message() << c.bps << (c.animated ? " beside video" : ""));
    DecodedSession run(w, h, {c.bps, 30, c.bps * 3 / 16, 1.0, kStillQp});
    ASSERT_TRUE(run.session);
    auto page = numbered(text_page(w, h, 5));
    int i = 0;
    if (c.animated) {
      // Grainy video over the right half of the page, never still: the page beside it is refined,
      // and the key frame codes the video too.
      for (; i < 120; ++i) ASSERT_EQ(run.session->encode(with_video(*page, i, rng), i * kStep, false), 0);
      ASSERT_EQ(run.session->encode(with_video(*page, i, rng), i * kStep, true), 0);
    } else {
      ASSERT_GE(settle_still_page(run, page, 0, 150, kStillQp, kStep), 0);
      i = 200;  // more than a second later: nothing left in the bucket
      ASSERT_EQ(run.session->encode(page, i * kStep, true), 0);
    }
    ASSERT_EQ(run.sent.back().first, i * kStep);
    const double bits = 8.0 * double(run.sent.back().second), share = 0.3 * c.bps;
    EXPECT_LE(bits, share * 1.02) << "the key frame takes what it may, and no more";
    EXPECT_GE(bits, share * 0.6) << "the key frame takes most of what it may";
    EXPECT_LE(run.worst_second_bits(), 1.5 * c.bps * 1.05);
  }
}

// Grainy video over half of a page of text that appears coarsely and waits to be re-coded: the video
// costs next to nothing at the rate's quantiser (its grain falls below what is coded) and far more
// than the limit at the refining one, so it never rides along with the still blocks re-coded.
// Every second keeps within 1.5 times the rate.
TEST_F(X264Test, VideoBesideStillBlocksWaitingKeepsWithinTheLimit) {
  constexpr std::uint32_t w = 640, h = 352;
  constexpr std::uint32_t kBps = 800'000;
  constexpr std::int64_t kStep = 33'333;
  for (unsigned seed = 1; seed <= 2; ++seed) {
    SCOPED_TRACE(seed);
    DecodedSession run(w, h, {kBps, 30, kBps * 3 / 16, 1.0, 22});
    ASSERT_TRUE(run.session);
    std::mt19937 grain(seed);
    auto page = text_page(w, h, seed);
    for (int i = 0; i < 90; ++i) ASSERT_EQ(run.session->encode(with_video(*page, i, grain), i * kStep, false), 0);
    EXPECT_LE(run.worst_second_bits(), 1.5 * kBps * 1.05);
  }
}

// A refined page on which a few characters are typed for a while (changes that cost next to nothing,
// from which the rate learns its cost of a changed block), then a whole new page in one change, twice:
// each page frame keeps within what the limit leaves above the rate and every second within 1.5 times
// the rate, and each page reads in its first frame where 0.3 s of the rate holds it at 38.
TEST_F(X264Test, AWholePageAfterStillnessKeepsWithinTheLimit) {
  constexpr std::uint32_t w = 640, h = 352;
  constexpr std::int64_t kStep = 33'333;
  for (const std::uint32_t bps : {2'000'000u, 800'000u}) {
    SCOPED_TRACE(bps);
    DecodedSession run(w, h, {bps, 30, bps * 3 / 16, 1.0, 22});
    ASSERT_TRUE(run.session);
    auto page = numbered(text_page(w, h, 5));
    ASSERT_GE(settle_still_page(run, page, 0, 120, 22, kStep), 0);
    int i = 121;
    std::shared_ptr<PixelBuffer> now = page;
    for (int typed = 0; typed < 40; ++typed, ++i) {
      // A character: one block of new glyph strokes.
      auto next = std::make_shared<PixelBuffer>(*now);
      auto glyphs = text_page(16, 16, unsigned(typed));
      const std::uint32_t x = 16 * std::uint32_t(typed % 30), y = 32;
      for (std::uint32_t r = 0; r < 16; ++r) std::copy_n(glyphs->y() + r * glyphs->stride(), 16, next->y() + (y + r) * next->stride() + x);
      next->set_origin({PixelBuffer::next_serial(), {{now->origin().serial, {{x, y, 16, 16}}}}});
      ASSERT_EQ(run.session->encode(now = next, i * kStep, false), 0);
    }
    std::vector<int> page_qp;
    for (unsigned seed : {11u, 12u}) {
      for (const int end = i + 45; i < end; ++i) ASSERT_EQ(run.session->encode(now, i * kStep, false), 0);  // still
      now = numbered(text_page(w, h, seed));
      ASSERT_EQ(run.session->encode(now, i * kStep, false), 0);
      ASSERT_EQ(run.sent.back().first, i * kStep);
      EXPECT_LE(8.0 * double(run.sent.back().second), 0.5 * bps) << "the page's frame beyond what the limit leaves";
      page_qp.push_back(*std::max_element(run.decoder.block_qp.begin(), run.decoder.block_qp.end()));
      ++i;
    }
    if (bps == 2'000'000u) {
      // 0.3 s of the rate holds such a page at quantiser 38, where text reads.
      EXPECT_LE(page_qp[0], 38);
      EXPECT_LE(page_qp[1], 38);
    }
    EXPECT_LE(run.worst_second_bits(), 1.5 * bps * 1.0);
  }
}

// The luma PSNR of a decoded picture against its source, in dB.
double luma_psnr(const std::vector<std::uint8_t>& decoded, const PixelBuffer& source) {
  const std::uint32_t w = source.width(), h = source.height();
  double squares = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const double d = double(decoded[y * w + x]) - double(source.y_at(x, y));
      squares += d * d;
    }
  }
  const double mse = squares / double(w * h);
  return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// A page of text refined to its still target stays still: once still a while it is re-coded finer
// than the target in still frames, as the rate has room, to within a few levels of the screen
// (49 dB or more in luma where the target gives 44-45), within the limit, and the still screen then
// costs next to nothing again.
TEST_F(X264Test, StillTextIsRefinedBeyondItsTargetOnceStillAWhile) {
  constexpr std::uint32_t w = 640, h = 352;
  constexpr std::uint32_t kBps = 1'300'000;
  constexpr int kStillQp = 22;
  constexpr std::int64_t kStep = 33'333;
  DecodedSession run(w, h, {kBps, 30, kBps * 3 / 16, 1.0, kStillQp});
  ASSERT_TRUE(run.session);
  auto page = numbered(text_page(w, h, 5));
  // At the target within the first 0.8 s, before it is still long enough to go finer.
  const int settled_at = settle_still_page(run, page, 0, 24, kStillQp, kStep);
  ASSERT_GE(settled_at, 0);
  const double at_target = luma_psnr(run.decoder.luma, *page);
  for (int i = 25; i <= 24 + 4 * 30; ++i) ASSERT_EQ(run.session->encode(page, i * kStep, false), 0);
  const double after = luma_psnr(run.decoder.luma, *page);
  EXPECT_GE(after, 49.0) << "at the target " << at_target;
  EXPECT_GE(after, at_target + 3.0);
  for (std::size_t f = run.sent.size() - 10; f < run.sent.size(); ++f) EXPECT_LT(run.sent[f].second, 120u) << f;
  EXPECT_LE(run.worst_second_bits(), 1.5 * kBps * 1.05);
}

}  // namespace
