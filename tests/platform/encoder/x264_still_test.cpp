// Still areas re-coded finer by the libx264 backend, within the rate and its limit, checked by
// decoding its output with libavcodec (which also tells each block's quantiser).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "tests/platform/encoder/x264_test_kit.hpp"

namespace {

using namespace x264_test_kit;

// A page of text appears in one change, coded coarsely as most of the picture changed at once;
// then it stays, except for a small box that keeps changing for a while. The still blocks are
// re-coded until every one of them is at the still target, the box is shown as it is in every
// frame meanwhile, the rate keeps within its limit, and once refined the still picture costs
// next to nothing: every block is then left as it is.
TEST_F(X264Test, StillAreasAreRefinedToTheTargetWithoutDelayingChanges) {
  constexpr std::uint32_t w = 640, h = 352, columns = w / 16, rows = h / 16;
  constexpr int kStillQp = 22;
  constexpr std::uint32_t kBps = 300'000;
  constexpr std::int64_t kStep = 33'333;
  DecodedSession run(w, h, {kBps, 30, kBps * 3 / 16, 1.0, kStillQp});
  ASSERT_TRUE(run.session);
  auto& session = run.session;
  auto& decoder = run.decoder;
  auto& sent = run.sent;

  auto blank = numbered(text_page(w, h, 0));
  std::fill(blank->y(), blank->y() + blank->stride() * h, std::uint8_t(235));
  ASSERT_EQ(session->encode(blank, 0, false), 0);
  auto page = numbered(text_page(w, h, 5));

  // Per block, the quantiser it was shown at last: taken from the frames that changed its pixels.
  std::vector<int> shown_qp(std::size_t(columns) * rows, -1);
  std::vector<std::uint8_t> before = decoder.luma;
  auto note_shown = [&] {
    ASSERT_EQ(decoder.block_qp.size(), shown_qp.size());
    for (std::uint32_t b = 0; b < shown_qp.size(); ++b) {
      const std::uint32_t bx = (b % columns) * 16, by = (b / columns) * 16;
      bool moved = false;
      for (std::uint32_t y = by; y < by + 16 && !moved; ++y) {
        moved = !std::equal(before.begin() + y * w + bx, before.begin() + y * w + bx + 16, decoder.luma.begin() + y * w + bx);
      }
      if (moved) shown_qp[b] = decoder.block_qp[b];
    }
    before = decoder.luma;
  };
  // The box: two by two blocks at the top left, drawn anew each frame for the first 45 frames.
  auto box_error = [&](const PixelBuffer& source) {
    double sum = 0;
    for (std::uint32_t y = 16; y < 48; ++y) {
      for (std::uint32_t x = 16; x < 48; ++x) sum += std::abs(int(decoder.luma[y * w + x]) - int(source.y_at(x, y)));
    }
    return sum / (32 * 32);
  };
  std::shared_ptr<PixelBuffer> shown = page;
  int refining_until = -1;
  int coarse_at_start = 0;
  for (int i = 1; i <= 150; ++i) {
    SCOPED_TRACE(i);
    std::shared_ptr<PixelBuffer> now = page;
    if (i <= 45) {
      now = painted(*shown, 0, 0, 0);
      for (std::uint32_t y = 16; y < 48; ++y) {
        for (std::uint32_t x = 16; x < 48; ++x) now->y()[y * now->stride() + x] = std::uint8_t(40 + ((x * 7 + y * 3 + i * 29) % 180));
      }
      now->set_origin({PixelBuffer::next_serial(), {{shown->origin().serial, {{16, 16, 32, 32}}}}});
      if (i == 1) now->set_origin({PixelBuffer::next_serial(), {}});
    }
    const std::size_t out_before = sent.size();
    ASSERT_EQ(session->encode(now, i * kStep, false), 0);
    // The picture goes out at once (a frame re-coding still areas may follow it).
    ASSERT_GT(sent.size(), out_before);
    ASSERT_EQ(sent[out_before].first, i * kStep);
    note_shown();
    if (i == 1) {
      coarse_at_start = int(std::count_if(shown_qp.begin(), shown_qp.end(), [](int q) { return q > kStillQp; }));
    }
    // The first frame brings the whole page in one change: within the limit at this rate it is
    // coded far too coarsely for the box to be sharp.
    if (i >= 2 && i <= 45) {
      EXPECT_LT(box_error(*now), 8.0) << "the changed box is shown in the frame it changed in";
    }
    if (session->refining()) refining_until = i;
    shown = now;
  }
  // The page appeared coarsely: the case refinement is for.
  EXPECT_GT(coarse_at_start, int(shown_qp.size()) / 2);
  // Every block shown at the target or finer, or exactly (a blank one is exact at any quantiser).
  for (std::uint32_t b = 0; b < shown_qp.size(); ++b) {
    const std::uint32_t bx = (b % columns) * 16, by = (b / columns) * 16;
    bool exact = true;
    for (std::uint32_t y = by; y < by + 16; ++y) {
      for (std::uint32_t x = bx; x < bx + 16; ++x) exact = exact && decoder.luma[y * w + x] == page->y_at(x, y);
    }
    if (!exact) {
      EXPECT_LE(shown_qp[b], kStillQp) << "block " << b % columns << "," << b / columns;
    }
  }
  EXPECT_LT(worst_block_error(decoder.luma, *page), 6.0);
  // Refined within the 3.5 s after the box stopped, and then left alone.
  EXPECT_LT(refining_until, 45 + 105);
  for (std::size_t f = sent.size() - 10; f < sent.size(); ++f) EXPECT_LT(sent[f].second, 120u) << f;
  // At most 1.5 times the rate in any second, the key frame aside.
  for (std::size_t f = 1; f < sent.size(); ++f) {
    std::size_t bytes = 0;
    for (std::size_t g = f; g < sent.size() && sent[g].first < sent[f].first + 1'000'000; ++g) bytes += sent[g].second;
    EXPECT_LE(double(bytes) * 8.0, 1.5 * kBps * 1.05) << "from frame " << f;
  }
}

// After seconds of full-screen noise a key frame of text is asked for (as after a dropped frame):
// its cost learnt on the quiet screen of the first key frame would make it many times its target.
// It keeps near its target and the limit, and the still page is then refined to the target
// at the rate of a settled screen, not after a long drain: per rate, within the frames its preset
// allows. A picture of 640x352 at 1.3 Mbit/s is about what 1920x1080 gets at 12 Mbit/s (hd,
// within a second); at 0.5 Mbit/s, what a smooth 1280x720 gets at 2 Mbit/s (two seconds).
TEST_F(X264Test, AKeyFrameAfterNoiseKeepsNearItsTargetAndTheScreenSettlesSoonAfter) {
  constexpr std::uint32_t w = 640, h = 352;
  constexpr int kStillQp = 22;
  constexpr std::int64_t kStep = 33'333;
  struct Case {
    std::uint32_t bps;
    int settle_frames;
  };
  for (const Case c : {Case{1'300'000, 30}, Case{500'000, 60}}) {
    const std::uint32_t bps = c.bps;
    SCOPED_TRACE(bps);
    DecodedSession run(w, h, {bps, 30, bps * 3 / 16, 1.0, kStillQp});
    ASSERT_TRUE(run.session);
    auto blank = numbered(text_page(w, h, 0));
    std::fill(blank->y(), blank->y() + blank->stride() * h, std::uint8_t(235));
    ASSERT_EQ(run.session->encode(blank, 0, false), 0);
    int i = 1;
    for (; i <= 60; ++i) ASSERT_EQ(run.session->encode(numbered(picture(i, rng, w, h)), i * kStep, false), 0);
    auto page = numbered(text_page(w, h, 5));
    const int key_at = i;
    ASSERT_EQ(run.session->encode(page, key_at * kStep, true), 0);
    ASSERT_FALSE(run.sent.empty());
    ASSERT_EQ(run.sent.back().first, key_at * kStep);
    // Its target: a tenth of a second's worth, at least four frames'.
    const double key_target = std::max(bps * 0.1, 4.0 * bps / 30);
    EXPECT_LE(8.0 * double(run.sent.back().second), 3.0 * key_target);
    const int settled_at = settle_still_page(run, page, i + 1, key_at + 75, kStillQp, kStep);
    EXPECT_GE(settled_at, 0) << "never refined";
    EXPECT_LE(settled_at, key_at + c.settle_frames) << "refined soon after the key frame";
    EXPECT_LE(run.worst_second_bits(), 1.5 * bps * 1.05);
    for (std::size_t f = run.sent.size() - 10; f < run.sent.size(); ++f) EXPECT_LT(run.sent[f].second, 120u) << f;
  }
}

// Full-range noise costing more than the rate even at the coarsest quantiser, then a page of text
// in one change and stillness. Frames are held back while the bucket is beyond its limit, so the
// limit holds through the noise, and the page then comes out and is refined at once rather than
// after a drain of everything the noise sent above the rate. Per rate, within the frames its preset
// allows (as in the test above).
TEST_F(X264Test, NoiseBeyondTheRateLeavesNoBacklogForThePageAfterIt) {
  constexpr std::uint32_t w = 640, h = 352;
  constexpr int kStillQp = 22;
  constexpr std::int64_t kStep = 33'333;
  struct Case {
    std::uint32_t bps;
    int settle_frames;
  };
  for (const Case c : {Case{1'300'000, 30}, Case{500'000, 60}}) {
    SCOPED_TRACE(c.bps);
    DecodedSession run(w, h, {c.bps, 30, c.bps * 3 / 16, 1.0, kStillQp});
    ASSERT_TRUE(run.session);
    auto blank = numbered(text_page(w, h, 0));
    std::fill(blank->y(), blank->y() + blank->stride() * h, std::uint8_t(235));
    ASSERT_EQ(run.session->encode(blank, 0, false), 0);
    int i = 1;
    std::uniform_int_distribution<int> full(0, 255);
    for (; i <= 120; ++i) {
      auto noise = std::make_shared<PixelBuffer>(w, h);
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) noise->y()[y * noise->stride() + x] = std::uint8_t(full(rng));
      }
      for (std::uint32_t y = 0; y < h / 2; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) noise->uv()[y * noise->stride() + x] = std::uint8_t(full(rng));
      }
      ASSERT_EQ(run.session->encode(numbered(noise), i * kStep, false), 0);
    }
    auto page = numbered(text_page(w, h, 5));
    const int page_at = i;
    const int settled_at = settle_still_page(run, page, page_at, page_at + 90, kStillQp, kStep);
    EXPECT_GE(settled_at, 0) << "never refined";
    EXPECT_LE(settled_at, page_at + c.settle_frames) << "refined soon after the page";
    // A frame of this noise alone may be most of the limit: one goes out whenever the bucket is
    // back within it, so a second holds the limit and at most one such frame more.
    std::size_t largest = 0;
    for (const auto& f : run.sent) largest = std::max(largest, f.second);
    EXPECT_LE(run.worst_second_bits(), 1.5 * c.bps * 1.05 + 8.0 * double(largest));
  }
}

// A refined page after costly motion, with a clock ticking on it once a second: the tick is coded
// coarsely (the rate's quantiser still follows the motion) and re-coded finer once still. Each of
// those frames costs about the tick's own blocks, not a little of every block of the page.
TEST_F(X264Test, AClockTickingOnARefinedPageCostsOnlyItsOwnBlocks) {
  constexpr std::uint32_t w = 640, h = 352;
  constexpr std::uint32_t kBps = 1'300'000;
  constexpr std::int64_t kStep = 33'333;
  DecodedSession run(w, h, {kBps, 30, kBps * 3 / 16, 1.0, 22});
  ASSERT_TRUE(run.session);
  int i = 0;
  for (; i < 30; ++i) ASSERT_EQ(run.session->encode(numbered(picture(i, rng, w, h)), i * kStep, false), 0);
  auto page = numbered(text_page(w, h, 5));
  std::shared_ptr<PixelBuffer> now = page;
  const int settled_at = settle_still_page(run, page, i, i + 90, 22, kStep);
  ASSERT_GE(settled_at, 0);
  i += 91;
  // The clock: four blocks of glyphs, anew every second.
  constexpr std::uint32_t kX = 320, kY = 160;
  const std::size_t ticks_from = run.sent.size();
  for (const int end = i + 150; i < end; ++i) {
    if (i % 30 == 0) {
      auto next = std::make_shared<PixelBuffer>(*now);
      auto glyphs = text_page(64, 16, unsigned(i));
      for (std::uint32_t y = 0; y < 16; ++y) {
        for (std::uint32_t x = 0; x < 64; ++x) next->y()[(kY + y) * next->stride() + kX + x] = glyphs->y_at(x, y);
      }
      next->set_origin({PixelBuffer::next_serial(), {{now->origin().serial, {{kX, kY, 64, 16}}}}});
      now = next;
    }
    ASSERT_EQ(run.session->encode(now, i * kStep, false), 0);
  }
  // Four blocks of text cost at most a few hundred bytes at any quantiser the rate allows here.
  for (std::size_t f = ticks_from; f < run.sent.size(); ++f) EXPECT_LT(run.sent[f].second, 1200u) << f;
}

// Re-coding learns its cost on a page of text; then noise covers the screen and stops. Re-coding
// the still noise costs many times what the text did: every frame still keeps near the share a
// frame may spend on it, however the cost learnt on the text compares.
TEST_F(X264Test, RefiningCostlyContentKeepsEachFrameNearItsShare) {
  constexpr std::uint32_t w = 640, h = 352;
  constexpr std::uint32_t kBps = 1'300'000;
  constexpr std::int64_t kStep = 33'333;
  DecodedSession run(w, h, {kBps, 30, kBps * 3 / 16, 1.0, 22});
  ASSERT_TRUE(run.session);
  auto blank = numbered(text_page(w, h, 0));
  std::fill(blank->y(), blank->y() + blank->stride() * h, std::uint8_t(235));
  ASSERT_EQ(run.session->encode(blank, 0, false), 0);
  auto page = numbered(text_page(w, h, 5));
  int i = 1;
  for (; i <= 60; ++i) ASSERT_EQ(run.session->encode(page, i * kStep, false), 0);
  std::shared_ptr<PixelBuffer> noise;
  for (; i <= 90; ++i) ASSERT_EQ(run.session->encode(noise = numbered(picture(i, rng, w, h)), i * kStep, false), 0);
  const std::size_t still_from = run.sent.size();
  for (; i <= 180; ++i) ASSERT_EQ(run.session->encode(noise, i * kStep, false), 0);
  // Two frames' worth a frame at most goes to re-coding: a frame of it within twice that.
  for (std::size_t f = still_from; f < run.sent.size(); ++f) {
    EXPECT_LE(8.0 * double(run.sent[f].second), 4.0 * kBps / 30) << "frame " << f;
  }
  EXPECT_LE(run.worst_second_bits(), 1.5 * kBps * 1.05);
}

// After costly motion a page of text appears, coarsely, and at once a band of it scrolls a line a
// frame for three seconds while the rest of the page waits to be re-coded and a clock ticks on it.
// Neither the frames re-coding the rest nor the ticks may cost the scroll its motion (libx264
// predicts a block's motion from the frame before, and these frames move nothing): the scroll
// costs about what it does alone, and what it shows last is as sharp as soon after it stops.
TEST_F(X264Test, AScrollBesideStillAreasAndAClockKeepsItsMotion) {
  constexpr std::uint32_t w = 640, h = 352, kTop = 64, kBottom = 288, kLine = 13;
  constexpr std::uint32_t kBps = 1'300'000;
  constexpr int kStillQp = 22;
  constexpr std::int64_t kStep = 16'667;
  auto tall = text_page(w, (kBottom - kTop) + 200 * kLine, 9);
  struct Scroll {
    std::size_t bytes = 0;  // sent from the scroll's start to its end
    int sharp_after = -1;   // frames after it until no block is off by a mean of 6 (-1: never)
  };
  auto scroll_after = [&](bool page_waits) {
    Scroll out;
    DecodedSession run(w, h, {kBps, 60, kBps * 3 / 16, 1.0, kStillQp});
    EXPECT_TRUE(run.session);
    if (!run.session) return out;
    auto page = numbered(text_page(w, h, 5));
    int i = 0;
    if (!page_waits) {
      for (; i < 240; ++i) EXPECT_EQ(run.session->encode(page, i * kStep, false), 0);
    }
    const int noise_end = i + 60;
    for (; i < noise_end; ++i) EXPECT_EQ(run.session->encode(numbered(picture(i, rng, w, h)), i * kStep, false), 0);
    if (!page_waits) {
      // Refined again before the scroll: nothing waits while it goes on.
      for (const int end = i + 240; i < end; ++i) EXPECT_EQ(run.session->encode(page, i * kStep, false), 0);
      EXPECT_LT(worst_block_error(run.decoder.luma, *page), 6.0);
    }
    const std::size_t scroll_from = run.sent.size();
    std::shared_ptr<PixelBuffer> now;
    for (std::uint32_t line = 0, n = 0; line < 180; ++n, ++i) {
      if (page_waits && n % 8 == 7) {
        // A tick: four blocks of the page change, the band does not.
        auto ticked = std::make_shared<PixelBuffer>(*now);
        auto glyphs = text_page(64, 16, n);
        for (std::uint32_t y = 0; y < 16; ++y) std::copy_n(glyphs->y() + y * glyphs->stride(), 64, ticked->y() + (320 + y) * ticked->stride() + 320);
        EXPECT_EQ(run.session->encode(numbered(now = ticked), i * kStep, false), 0);
        continue;
      }
      auto next = std::make_shared<PixelBuffer>(now ? *now : *page);
      now = next;
      ++line;
      for (std::uint32_t y = kTop; y < kBottom; ++y) {
        std::copy_n(tall->y() + std::size_t(y - kTop + (line - 1) * kLine) * tall->stride(), w, now->y() + std::size_t(y) * now->stride());
      }
      EXPECT_EQ(run.session->encode(numbered(now), i * kStep, false), 0);
    }
    for (std::size_t f = scroll_from; f < run.sent.size(); ++f) out.bytes += run.sent[f].second;
    for (int after = 0; after <= 120 && out.sharp_after < 0; ++after, ++i) {
      if (worst_block_error(run.decoder.luma, *now) < 6.0) out.sharp_after = after;
      EXPECT_EQ(run.session->encode(now, i * kStep, false), 0);
    }
    EXPECT_LE(run.worst_second_bits(), 1.5 * kBps * 1.05);
    return out;
  };
  const Scroll alone = scroll_after(false);
  const Scroll beside = scroll_after(true);
  ASSERT_GE(alone.sharp_after, 0);
  // With every other frame searching anew it costs a quarter more. It then also settles later;
  // how much later depends on libx264's slices (one per core, at most four: with two, 18 frames
  // after the scroll alone even when its motion is kept), so that bound is a third of a second.
  EXPECT_LE(double(beside.bytes), 1.15 * double(alone.bytes));
  EXPECT_GE(beside.sharp_after, 0);
  EXPECT_LE(beside.sharp_after, alone.sharp_after + 20);
}

// After costly motion the page is refined, and then a clock of four blocks ticks on it a few
// times a second. Each tick is cheap even at the still target, so it is coded at it in its own
// frame, as the rate's quantiser after the motion would leave it coarse: the tick never needs
// re-coding, and the still screen costs only the ticks.
TEST_F(X264Test, AFewChangingBlocksAfterMotionAreCodedAtTheStillTarget) {
  constexpr std::uint32_t w = 640, h = 352;
  constexpr std::uint32_t kBps = 1'300'000;
  constexpr int kStillQp = 22;
  constexpr std::int64_t kStep = 16'667;
  DecodedSession run(w, h, {kBps, 60, kBps * 3 / 16, 1.0, kStillQp});
  ASSERT_TRUE(run.session);
  int i = 0;
  for (; i < 60; ++i) ASSERT_EQ(run.session->encode(numbered(picture(i, rng, w, h)), i * kStep, false), 0);
  auto page = numbered(text_page(w, h, 5));
  ASSERT_GE(settle_still_page(run, page, i, i + 180, kStillQp, kStep), 0);
  i += 181;
  constexpr std::uint32_t kX = 320, kY = 160;
  std::shared_ptr<PixelBuffer> now = page;
  const std::size_t ticks_from = run.sent.size();
  for (const int end = i + 240; i < end; ++i) {
    const bool tick = i % 8 == 0;
    if (tick) {
      auto next = std::make_shared<PixelBuffer>(*now);
      auto glyphs = text_page(64, 16, unsigned(i));
      for (std::uint32_t y = 0; y < 16; ++y) {
        for (std::uint32_t x = 0; x < 64; ++x) next->y()[(kY + y) * next->stride() + kX + x] = glyphs->y_at(x, y);
      }
      next->set_origin({PixelBuffer::next_serial(), {{now->origin().serial, {{kX, kY, 64, 16}}}}});
      now = next;
    }
    ASSERT_EQ(run.session->encode(now, i * kStep, false), 0);
    if (tick) {
      EXPECT_LE(coarsest_in_rows(run.decoder, kY, kY + 16), kStillQp) << "tick at " << i;
    }
  }
  // Nothing is re-coded: every frame is a tick's few blocks or an empty one.
  for (std::size_t f = ticks_from; f < run.sent.size(); ++f) EXPECT_LT(run.sent[f].second, 600u) << f;
}

// A page refined to the still target, then a key frame asked for (the viewer fell behind). Where
// what the limit leaves above the rate holds the page at the target, the key frame codes it there
// and nothing is re-coded after it; where it does not (a rate like smooth's for the picture's
// size), the key frame is as fine as the limit allows and the page is sharp again within the two
// seconds that preset allows. Either way the limit holds.
TEST_F(X264Test, ARequestedKeyFrameKeepsTheRefinedPictureWhereTheRateAllows) {
  constexpr std::uint32_t w = 640, h = 352;
  constexpr int kStillQp = 22;
  constexpr std::int64_t kStep = 33'333;
  struct Case {
    std::uint32_t bps;
    bool kept;          // the key frame codes the page at the target
    int settle_frames;  // after the key frame
  };
  for (const Case c : {Case{2'000'000, true, 1}, Case{500'000, false, 60}}) {
    SCOPED_TRACE(c.bps);
    DecodedSession run(w, h, {c.bps, 30, c.bps * 3 / 16, 1.0, kStillQp});
    ASSERT_TRUE(run.session);
    auto blank = numbered(text_page(w, h, 0));
    std::fill(blank->y(), blank->y() + blank->stride() * h, std::uint8_t(235));
    ASSERT_EQ(run.session->encode(blank, 0, false), 0);
    auto page = numbered(text_page(w, h, 5));
    ASSERT_GE(settle_still_page(run, page, 1, 150, kStillQp, kStep), 0);
    const int key_at = 160;
    ASSERT_EQ(run.session->encode(page, key_at * kStep, true), 0);
    ASSERT_EQ(run.sent.back().first, key_at * kStep);
    int coarsest = 0;
    for (int q : run.decoder.block_qp) coarsest = std::max(coarsest, q);
    if (c.kept) {
      EXPECT_LE(coarsest, kStillQp) << "the key frame coded the page at the target";
    }
    const int settled_at = settle_still_page(run, page, key_at + 1, key_at + 90, kStillQp, kStep);
    EXPECT_GE(settled_at, 0);
    EXPECT_LE(settled_at, key_at + c.settle_frames);
    EXPECT_LE(run.worst_second_bits(), 1.5 * c.bps * 1.05);
  }
}

// A page of text appears beside that region while it keeps moving. The still page is re-coded to
// the target meanwhile, within what its preset allows: a second at a rate like hd's at 60 frames a
// second, two at one like smooth's at 30; the limit holds throughout.
TEST_F(X264Test, StillBlocksBesideMotionThatNeverStopsReachTheTarget) {
  constexpr std::uint32_t w = 640, h = 352, columns = w / 16;
  constexpr int kStillQp = 22;
  struct Case {
    std::uint32_t bps, fps;
    int settle_frames;
  };
  for (const Case c : {Case{1'300'000, 60, 60}, Case{500'000, 30, 60}}) {
    SCOPED_TRACE(c.bps);
    const std::int64_t step = 1'000'000 / c.fps;
    DecodedSession run(w, h, {c.bps, c.fps, c.bps * 3 / 16, 1.0, kStillQp});
    ASSERT_TRUE(run.session);
    auto blank = numbered(text_page(w, h, 0));
    std::fill(blank->y(), blank->y() + blank->stride() * h, std::uint8_t(235));
    int i = 0;
    for (; i < int(c.fps); ++i) ASSERT_EQ(run.session->encode(with_animation(*blank, i, rng), i * step, false), 0);
    auto page = text_page(w, h, 5);
    // The page's blocks: all but the moving region and a block around it (its edge is filtered
    // with the moving pixels beside it).
    auto on_page = [&](std::uint32_t b) {
      const std::uint32_t bx = b % columns, by = b / columns;
      return !(bx >= 400 / 16 - 1 && bx <= (400 + 224) / 16 && by <= (16 + 128) / 16);
    };
    std::vector<int> shown_qp(run.decoder.block_qp.size(), 99);
    std::vector<std::uint8_t> before = run.decoder.luma;
    const int page_at = i;
    int settled_at = -1;
    for (; i < page_at + 3 * int(c.fps) && settled_at < 0; ++i) {
      SCOPED_TRACE(i);
      auto now = with_animation(*page, i, rng);
      ASSERT_EQ(run.session->encode(now, i * step, false), 0);
      ASSERT_EQ(run.decoder.block_qp.size(), shown_qp.size());
      bool settled = true;
      for (std::uint32_t b = 0; b < shown_qp.size(); ++b) {
        if (!on_page(b)) continue;
        const std::uint32_t bx = (b % columns) * 16, by = (b / columns) * 16;
        bool moved = false;
        int sum = 0;
        for (std::uint32_t y = by; y < by + 16; ++y) {
          moved = moved || !std::equal(before.begin() + y * w + bx, before.begin() + y * w + bx + 16,
                                       run.decoder.luma.begin() + y * w + bx);
          for (std::uint32_t x = bx; x < bx + 16; ++x) sum += std::abs(int(run.decoder.luma[y * w + x]) - int(now->y_at(x, y)));
        }
        if (moved) shown_qp[b] = run.decoder.block_qp[b];
        settled = settled && (shown_qp[b] <= kStillQp || sum <= 256);
      }
      before = run.decoder.luma;
      if (settled) settled_at = i;
    }
    EXPECT_GE(settled_at, 0) << "never refined";
    EXPECT_LE(settled_at, page_at + c.settle_frames);
    EXPECT_LE(run.worst_second_bits(), 1.5 * c.bps * 1.05);
    // The viewer decodes at most twice the frame rate: frames of their own come every other frame.
    std::size_t most = 0;
    for (std::size_t f = 0; f < run.sent.size(); ++f) {
      std::size_t n = 0;
      for (std::size_t g = f; g < run.sent.size() && run.sent[g].first < run.sent[f].first + 1'000'000; ++g) ++n;
      most = std::max(most, n);
    }
    EXPECT_LE(most, std::size_t(c.fps) * 3 / 2 + 2);
  }
}

// A page of text, refined and still, on which a window of other text over a sixth of it opens; two
// frames later, while that is still going out and to be refined, a window over half the picture appears
// in one change, at rates like hd's and balanced's for the picture's size. Its first frame reads:
// no 16x16 block off by a mean of 20 or more in luma (24 of 255 in full range), where the rate's
// share of a frame, what the small window left of it, codes it at the coarsest quantiser. It is
// then refined within the two seconds, and the limit holds.
TEST_F(X264Test, ALargeChangeOfTextReadsInItsFirstFrame) {
  constexpr std::uint32_t w = 640, h = 352;
  constexpr int kStillQp = 22;
  struct Case {
    std::uint32_t bps, fps;
  };
  for (const Case c : {Case{1'300'000, 60}, Case{550'000, 30}}) {
    SCOPED_TRACE(c.bps);
    const std::int64_t step = 1'000'000 / c.fps;
    DecodedSession run(w, h, {c.bps, c.fps, c.bps * 3 / 16, 1.0, kStillQp});
    ASSERT_TRUE(run.session);
    auto first = numbered(text_page(w, h, 3));
    int i = 0;
    for (; i < 4 * int(c.fps); ++i) ASSERT_EQ(run.session->encode(first, i * step, false), 0);
    auto small = with_window(*first, 416, 96, 224, 160, 4);
    for (const int end = i + 2; i < end; ++i) ASSERT_EQ(run.session->encode(small, i * step, false), 0);
    auto page = with_window(*small, 16, 32, 384, h - 48, 5);
    ASSERT_EQ(run.session->encode(page, i * step, false), 0);
    ASSERT_EQ(run.sent.back().first, i * step);
    EXPECT_LT(worst_block_error(run.decoder.luma, *page), 20.0) << "the window reads in its first frame";
    for (const int end = i + 2 * int(c.fps); ++i < end;) ASSERT_EQ(run.session->encode(page, i * step, false), 0);
    EXPECT_LT(worst_block_error(run.decoder.luma, *page), 6.0) << "refined within two seconds";
    EXPECT_LE(run.worst_second_bits(), 1.5 * c.bps * 1.05);
  }
}

// A change the capture's report leaves out (it names another area as the only one changed): the
// encoder takes those blocks for unchanged, but once the screen is still and refined it finds the
// picture it holds off the screen there and codes them, within two seconds.
TEST_F(X264Test, AChangeTheCapturesReportLeftOutStillReachesTheViewer) {
  constexpr std::uint32_t w = 640, h = 352;
  constexpr std::uint32_t kBps = 1'300'000;
  constexpr std::int64_t kStep = 33'333;
  DecodedSession run(w, h, {kBps, 30, kBps * 3 / 16, 1.0, 22});
  ASSERT_TRUE(run.session);
  auto page = numbered(text_page(w, h, 5));
  ASSERT_GE(settle_still_page(run, page, 0, 90, 22, kStep), 0);
  // A window drawn at the left, reported as a change of a strip at the right only.
  auto missed = with_window(*page, 32, 64, 192, 128, 8);
  missed->set_origin({PixelBuffer::next_serial(), {{page->origin().serial, {{560, 300, 64, 16}}}}});
  int i = 91;
  for (const int end = i + 60; i < end; ++i) ASSERT_EQ(run.session->encode(missed, i * kStep, false), 0);
  EXPECT_LT(worst_block_error(run.decoder.luma, *missed), 6.0) << "the window reached the viewer";
}

}  // namespace
