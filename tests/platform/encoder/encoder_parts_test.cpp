// The libx264 backend's parts that run without libx264: which blocks changed, the frame-level
// rate control, the still-area bookkeeping, Annex B splitting and the keeper of a warm instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/capture/pixel_buffer.hpp"
#include "platform/encoder/impl/annexb_split.hpp"
#include "platform/encoder/impl/frame_qp.hpp"
#include "platform/encoder/impl/key_recode.hpp"
#include "platform/encoder/impl/still_areas.hpp"
#include "platform/encoder/impl/unchanged_blocks.hpp"
#include "platform/encoder/impl/warm_keeper.hpp"

namespace {

using molvex_platform::capture::PictureOrigin;
using molvex_platform::capture::PixelBuffer;
using Bytes = std::vector<std::uint8_t>;

TEST(UnchangedBlocks, ComparedBlockByBlockWithinTheAreasAsked) {
  using molvex_platform::encoder::find_unchanged_blocks;
  // 40x36: three columns and three rows of blocks, the last ones partial.
  PixelBuffer before(40, 36);
  std::fill(before.y(), before.y() + before.stride() * 36, std::uint8_t(90));
  std::fill(before.uv(), before.uv() + before.stride() * 18, std::uint8_t(128));
  enum class Plane { none, luma, chroma };
  struct Case {
    const char* name;
    Plane plane;
    std::uint32_t x, row;  // the byte changed in that plane
    std::vector<molvex_platform::capture::PixelRect> areas;
    std::vector<std::uint8_t> unchanged;
  } cases[] = {
      {"nothing changed", Plane::none, 0, 0, {{0, 0, 40, 36}}, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"luma in the middle block", Plane::luma, 20, 20, {{0, 0, 40, 36}}, {1, 1, 1, 1, 0, 1, 1, 1, 1}},
      {"luma in the partial corner", Plane::luma, 39, 35, {{0, 0, 40, 36}}, {1, 1, 1, 1, 1, 1, 1, 1, 0}},
      // Interleaved chroma: a block's chroma bytes are as wide as its luma and half as tall.
      {"chroma of the middle block", Plane::chroma, 17, 8, {{0, 0, 40, 36}}, {1, 1, 1, 1, 0, 1, 1, 1, 1}},
      {"chroma of the last chroma row", Plane::chroma, 0, 17, {{0, 0, 40, 36}}, {1, 1, 1, 1, 1, 1, 0, 1, 1}},
      {"outside the rows asked: taken as unchanged", Plane::luma, 20, 20, {{0, 0, 40, 16}}, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"outside the columns asked: taken as unchanged", Plane::luma, 20, 20, {{0, 0, 16, 36}, {32, 0, 8, 36}},
       {1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"in a block the area asked touches", Plane::luma, 20, 31, {{31, 30, 1, 1}}, {1, 1, 1, 1, 0, 1, 1, 1, 1}},
      {"areas beyond the picture are clipped", Plane::luma, 39, 35, {{36, 34, 900, 900}}, {1, 1, 1, 1, 1, 1, 1, 1, 0}},
      {"no area", Plane::luma, 20, 20, {}, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    PixelBuffer now(before);
    if (test.plane == Plane::luma) now.y()[test.row * now.stride() + test.x] ^= 1;
    if (test.plane == Plane::chroma) now.uv()[test.row * now.stride() + test.x] ^= 1;
    std::vector<std::uint8_t> unchanged;
    find_unchanged_blocks(now, before, test.areas, unchanged);
    EXPECT_EQ(unchanged, test.unchanged);
  }
}

TEST(UnchangedBlocks, AreasToCompareFollowThePicturesOrigin) {
  using molvex_platform::capture::PixelRect;
  using molvex_platform::encoder::areas_to_compare;
  using Areas = std::vector<PixelRect>;
  PixelBuffer seen(32, 64), other(32, 64);
  seen.set_origin({100, {}});
  const Areas all{{0, 0, 32, 64}};
  struct Case {
    const char* name;
    PictureOrigin origin;
    Areas areas;
  } cases[] = {
      {"made from the picture seen", {101, {{100, {{0, 10, 32, 10}}}}}, {{0, 10, 32, 10}}},
      {"made from it, nothing changed", {101, {{100, {}}}}, {}},
      {"the picture seen is one of a few it names", {103, {{102, {{4, 4, 2, 2}}}, {100, {{0, 10, 8, 2}, {4, 4, 2, 2}}}}},
       {{0, 10, 8, 2}, {4, 4, 2, 2}}},
      {"made from a picture not seen", {101, {{99, {{0, 10, 32, 10}}}}}, all},
      {"not numbered", {0, {}}, all},
      {"a copy of the picture seen", {100, {}}, {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    other.set_origin(test.origin);
    EXPECT_EQ(areas_to_compare(other, seen), test.areas);
  }
  EXPECT_TRUE(areas_to_compare(seen, seen).empty());  // the very same picture
  PixelBuffer unnumbered(32, 64);
  EXPECT_EQ(areas_to_compare(other, unnumbered), all);  // nothing known of the one seen
}

// The frame-level rate control against a model encoder whose frames cost `cost` bits a changed
// block at quantiser 0, halving every 6 steps: the true cost is unknown to the rate control.
struct ModelStream {
  molvex_platform::encoder::FrameQp qp;
  double cost;
  std::int64_t at_us = 0;
  std::vector<std::pair<std::int64_t, double>> sent;  // (instant, bits)

  ModelStream(double bps, double fps, double cost_bits) : qp({bps, fps, bps * 1.5, 1.0}), cost(cost_bits) {}
  int frame(std::uint32_t changed, std::uint32_t blocks, bool key = false, double cost_factor = 1.0) {
    const int q = qp.choose(at_us, key, changed, blocks);
    const double bits = 200 + (key ? blocks : changed) * cost * cost_factor * std::exp2(-q / 6.0);
    qp.encoded(at_us, key, q, std::size_t(bits / 8), changed, blocks);
    sent.emplace_back(at_us, bits);
    return q;
  }
  double bits_between(std::int64_t from_us, std::int64_t to_us) const {
    double total = 0;
    for (const auto& [at, bits] : sent) total += at >= from_us && at < to_us ? bits : 0;
    return total;
  }
  double worst_window_bits() const {
    double worst = 0;
    for (const auto& [at, bits] : sent) worst = std::max(worst, bits_between(at, at + 1'000'000));
    return worst;
  }
};

TEST(FrameQp, ReachesTheTargetRateWhateverTheContentCosts) {
  constexpr double kBps = 12'000'000, kFps = 60;
  constexpr std::uint32_t kBlocks = 8160;  // 1920x1088
  for (double cost : {300.0, 3'000.0, 8'000.0}) {
    for (double fps_sent : {60.0, 30.0}) {
      SCOPED_TRACE(testing::Message() << "cost " << cost << " sent at " << fps_sent << " fps");
      ModelStream stream(kBps, kFps, cost);
      const auto step = std::int64_t(1e6 / fps_sent);
      stream.frame(kBlocks, kBlocks, true);
      for (int i = 1; i < int(3 * fps_sent); ++i) {
        stream.at_us = i * step;
        stream.frame(kBlocks, kBlocks);
      }
      // The last two seconds: where the quantiser's range allows, the target within 15 %.
      const double rate = stream.bits_between(1'000'000, 3'000'000) / 2;
      const int last = stream.qp.choose(stream.at_us + step, false, kBlocks, kBlocks);
      if (last > molvex_platform::encoder::FrameQp::kMinQp && last < molvex_platform::encoder::FrameQp::kMaxQp) {
        EXPECT_NEAR(rate, kBps, 0.15 * kBps);
      } else {
        EXPECT_LT(rate, 1.15 * kBps);
      }
      EXPECT_LE(stream.worst_window_bits(), 1.5 * kBps * 1.02);
    }
  }
}

TEST(FrameQp, AFrameCostingTenTimesMoreIsPaidForByTheNext) {
  constexpr double kBps = 4'000'000, kFps = 30;
  constexpr std::uint32_t kBlocks = 3600;
  ModelStream stream(kBps, kFps, 2'000);
  stream.frame(kBlocks, kBlocks, true);
  int before = 0, after = 0;
  for (int i = 1; i < 150; ++i) {
    stream.at_us = i * 33'333;
    const int q = stream.frame(kBlocks, kBlocks, false, i >= 60 && i < 63 ? 10.0 : 1.0);
    if (i == 59) before = q;
    if (i == 63) after = q;
  }
  EXPECT_GT(after, before);
  EXPECT_LE(stream.worst_window_bits(), 1.5 * kBps * 1.05);
  // Paid back within the second after it, then at the target again.
  EXPECT_LT(stream.bits_between(2'000'000, 3'300'000), 1.3 * kBps * 1.05);
  EXPECT_NEAR(stream.bits_between(4'000'000, 5'000'000), kBps, 0.15 * kBps);
}

TEST(FrameQp, TheQuantiserFollowsHowMuchOfTheFrameChanged) {
  ModelStream stream(12'000'000, 60, 2'000);
  stream.frame(8160, 8160, true);
  for (int i = 1; i < 60; ++i) {
    stream.at_us = i * 16'667;
    stream.frame(2000, 8160);
  }
  const std::int64_t next = stream.at_us + 16'667;
  const int small = stream.qp.choose(next, false, 500, 8160), large = stream.qp.choose(next, false, 8000, 8160);
  EXPECT_GE(large, small + 6);  // sixteen times the blocks: about four halvings of a block's bits
  EXPECT_LE(stream.qp.choose(next, false, 0, 8160), small);
  // A key frame codes every block, however few changed.
  EXPECT_GT(stream.qp.choose(next, true, 10, 8160), small);
}

// A small change right after costly motion keeps within a few steps of the motion's quantiser (its
// cost may be misjudged while the bucket is full), but one seconds later, with the bucket drained,
// is coded by what it costs: a window closed after a scroll is not coded at the scroll's quality.
TEST(FrameQp, TheLastChangesQuantiserHoldsTheNextOnlyWhileItIsRecent) {
  struct Case {
    std::int64_t after_us;
    bool held;
  };
  for (const Case c : {Case{50'000, true}, Case{3'000'000, false}}) {
    SCOPED_TRACE(c.after_us);
    ModelStream stream(2'000'000, 30, 2'000);
    stream.frame(3600, 3600, true);
    int motion = 0;
    for (int i = 1; i < 60; ++i) {
      stream.at_us = i * 33'333;
      motion = stream.frame(3000, 3600, false, 1.5);
    }
    const int small = stream.qp.choose(stream.at_us + c.after_us, false, 300, 3600);
    if (c.held) {
      EXPECT_GE(small, motion - 4);
    } else {
      EXPECT_LT(small, motion - 8);
    }
  }
}

// A frame worth more than its share (a large change of new content, a requested key frame) takes
// what the limit leaves above the rate less two frames' worth, but no more than 0.3 s of the rate:
// one at the whole limit took so long to pace out that the frames behind it came late and the
// viewer asked for a key frame again. The limit holds on the wire, where the packets' headers add
// about 5 % to the frames' bytes.
TEST(FrameQp, AFrameWorthMoreThanItsShareTakesAtMostAThirdOfASecondsRate) {
  struct Case {
    const char* name;
    double bps, fps, limit_factor;
    double sent_bits;  // a frame sent at the instant asked
    double expected;
  };
  const Case cases[] = {
      {"the limit leaves more", 12'000'000, 60, 1.5, 0, 0.3 * 12'000'000},
      {"the limit leaves less", 2'000'000, 30, 1.2, 0, 2'400'000 / 1.05 - 2'000'000 - 2 * 66'666.7},
      {"the bucket holds half the limit", 4'000'000, 30, 1.5, 1'000'000, 6'000'000 / 1.05 - 4'000'000 - 1'000'000 - 2 * 133'333.3},
      {"the bucket is beyond it", 4'000'000, 30, 1.5, 2'100'000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    molvex_platform::encoder::FrameQp qp({c.bps, c.fps, c.bps * c.limit_factor, 1.0});
    if (c.sent_bits > 0) qp.encoded(0, false, 30, std::size_t(c.sent_bits / 8), 100, 100);
    EXPECT_NEAR(qp.burst_bits(0), c.expected, 0.01 * c.bps);
  }
}

// A frame beyond the limit, then the rate cut to a tenth (the path narrowed): the frames after it
// wait only until it has left the limit's one-second window, not until the lower rate has drained
// it (several seconds, in which the host sent nothing while the screen went on changing).
TEST(FrameQp, AFrameBeyondTheLimitHoldsTheNextBackNoLongerThanTheWindow) {
  molvex_platform::encoder::FrameQp qp({5'000'000, 30, 7'500'000, 1.0});
  qp.encoded(0, false, 30, 2'600'000 / 8, 8160, 8160);
  EXPECT_TRUE(qp.over_limit(50'000));
  qp.set_rate({500'000, 30, 750'000, 1.0});
  EXPECT_TRUE(qp.over_limit(100'000));
  EXPECT_LE(qp.within_limit_from(100'000), 1'000'000);
  EXPECT_FALSE(qp.over_limit(1'000'000));
  EXPECT_LE(qp.drained_from(100'000), 1'000'000);
}

TEST(SplitAnnexb, StartCodesOfThreeAndFourBytes) {
  const Bytes in{0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0, 0, 0, 0, 1, 0x65, 0x01, 0x02, 0, 0};
  auto nals = molvex_platform::encoder::split_annexb(in);
  ASSERT_EQ(nals.size(), 3u);
  EXPECT_EQ(Bytes(nals[0].begin(), nals[0].end()), (Bytes{0x67, 0xAA}));
  EXPECT_EQ(Bytes(nals[1].begin(), nals[1].end()), (Bytes{0x68}));
  EXPECT_EQ(Bytes(nals[2].begin(), nals[2].end()), (Bytes{0x65, 0x01, 0x02}));
  EXPECT_TRUE(molvex_platform::encoder::split_annexb(Bytes{}).empty());
  EXPECT_TRUE(molvex_platform::encoder::split_annexb(Bytes{0, 0, 1}).empty());
}

// The keeper drops what it holds by itself once its time is over, and at once when a user of
// another shape asks or another is kept.
struct Counted {
  explicit Counted(std::atomic<int>& alive) : alive(alive) { ++alive; }
  ~Counted() { --alive; }
  std::atomic<int>& alive;
};

TEST(WarmKeeper, HandsOverOnlyTheSameShapeAndDropsTheRest) {
  std::atomic<int> alive{0};
  molvex_platform::encoder::WarmKeeper<std::unique_ptr<Counted>, int> keeper(std::chrono::seconds(60));
  keeper.keep(std::make_unique<Counted>(alive), 1);
  keeper.keep(std::make_unique<Counted>(alive), 2);
  EXPECT_EQ(alive.load(), 1) << "the one kept before is dropped";
  EXPECT_FALSE(keeper.take(1));
  EXPECT_EQ(alive.load(), 0) << "a user of another shape drops it";
  keeper.keep(std::make_unique<Counted>(alive), 3);
  auto taken = keeper.take(3);
  EXPECT_TRUE(taken);
  EXPECT_FALSE(keeper.holds());
  EXPECT_FALSE(keeper.take(3)) << "handed over once";
}

TEST(WarmKeeper, DropsWhatItHoldsAfterItsTime) {
  std::atomic<int> alive{0};
  molvex_platform::encoder::WarmKeeper<std::unique_ptr<Counted>, int> keeper(std::chrono::milliseconds(100));
  keeper.keep(std::make_unique<Counted>(alive), 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (alive.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(alive.load(), 0);
  EXPECT_FALSE(keeper.holds());
}

// The still-area bookkeeping of a picture of 4x2 blocks, driven as the session drives it, with
// libx264's reconstruction played by a plane of the test's own.
class StillAreasTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kW = 64, kH = 32;
  static constexpr std::int64_t kFrameUs = 33'333;

  StillAreasTest() : areas(kW, kH), rate({1'000'000, 30, 1'500'000, 1.0}), pic(kW, kH) {
    areas.set_rate(kFrameUs, 22);
    std::fill(pic.y(), pic.y() + pic.stride() * kH, std::uint8_t(200));
    std::fill(pic.uv(), pic.uv() + pic.stride() * kH / 2, std::uint8_t(128));
    recon_y.assign(pic.stride() * kH, 200);
    recon_uv.assign(pic.stride() * kH / 2, 128);
  }
  molvex_platform::encoder::PlaneView recon() const { return {recon_y.data(), recon_uv.data(), pic.stride(), pic.stride()}; }
  // A frame at `at_us` in which the blocks `changed` (by index) changed; the rate would code them
  // at `motion`. Returns the frame's quantiser; `alter` runs between the plan and the note, as
  // libx264's encode, on the reconstruction.
  int frame(std::int64_t at_us, std::vector<std::uint32_t> changed, int motion, bool key = false,
            const std::function<void()>& alter = {}) {
    areas.unchanged().assign(areas.blocks(), 1);
    for (std::uint32_t b : changed) areas.unchanged()[b] = 0;
    areas.note_changes(at_us);
    int qp = motion;
    refined = 0;
    if (!key) {
      qp = areas.plan_frame(at_us, motion, std::uint32_t(changed.size()), refined, rate, true);
      areas.keep_coarse_blocks(pic, recon(), qp, qp < areas.last_qp() || refined > 0);
    }
    if (alter) alter();
    areas.note_coded(key, qp, at_us, refined > 0, recon());
    if (!key && changed.size() >= areas.large_change()) areas.note_large_change(at_us);
    return qp;
  }
  // Block `b` of the reconstruction as libx264 would leave it after predicting it from a moving
  // neighbour: its content shifted.
  void garble(std::uint32_t b) {
    const std::uint32_t x = (b % (kW / 16)) * 16, y = (b / (kW / 16)) * 16;
    for (std::uint32_t r = y; r < y + 16; ++r) std::fill_n(recon_y.begin() + std::ptrdiff_t(r * pic.stride() + x), 16, 90);
  }

  molvex_platform::encoder::StillAreas areas;
  molvex_platform::encoder::FrameQp rate;
  PixelBuffer pic;
  std::vector<std::uint8_t> recon_y, recon_uv;
  std::uint32_t refined = 0;
};

// A picture refined to the target, then motion in block 0 whose quantiser falls (a frame finer
// than the one before makes libx264 look at every still block again). The still blocks it gave
// back as they were are still at the target: only the one it changed waits to be re-coded, and
// the next still frame re-codes that one alone.
TEST_F(StillAreasTest, AFinerFrameLeavesTheStillBlocksItGaveBackAtTheTarget) {
  frame(0, {}, 21, true);
  EXPECT_EQ(areas.ready_blocks(), 0u);
  std::int64_t at = 300'000;
  frame(at, {0}, 40);  // the motion's first frame
  EXPECT_EQ(frame(at += kFrameUs, {0}, 40), 40);
  EXPECT_EQ(frame(at += kFrameUs, {0}, 34, false, [&] { garble(5); }), 34);
  EXPECT_EQ(areas.ready_blocks(), 1u) << "only the block libx264 changed waits";
  EXPECT_EQ(frame(at += kFrameUs, {}, 34), 21);
  EXPECT_EQ(refined, 1u);
  EXPECT_EQ(areas.recoded_at_target(), 0u);
}

// A key frame within an allowance, against a model picture whose bits halve every `halving` steps
// coarser (text: 12-20, grain: 6): wherever the first try lands, the one that goes out fits and is
// the finest that does or takes three quarters of the allowance at least, within five encodes.
TEST(KeyRecode, TheKeyFrameThatGoesOutIsTheFinestThatFits) {
  using molvex_platform::encoder::KeyRecode;
  constexpr double kAllowance = 1'000'000;
  for (const double halving : {6.0, 10.0, 16.0, 24.0}) {
    for (const int first : {18, 21, 30, 45, 52}) {
      SCOPED_TRACE(testing::Message() << "halving " << halving << ", first try " << first);
      // Bits at 21: four times the allowance, so the finest that fits lies at 21 + 2 * halving.
      auto bits = [&](int qp) { return 4.0 * kAllowance * std::exp2(-double(qp - 21) / halving); };
      int finest = 18;
      while (finest < 52 && bits(finest) > kAllowance) ++finest;
      KeyRecode recode = KeyRecode::within(kAllowance, 18);
      int qp = first, encodes = 1;
      for (auto next = recode.next(qp, bits(qp)); next; next = recode.next(qp, bits(qp))) {
        qp = *next;
        ++encodes;
      }
      if (bits(52) > kAllowance) {
        EXPECT_EQ(qp, 52) << "nothing fits: the coarsest";
      } else {
        EXPECT_LE(bits(qp), kAllowance);
        EXPECT_TRUE(qp == finest || bits(qp) >= 0.75 * kAllowance) << qp << " where " << finest << " fits";
      }
      EXPECT_LE(encodes, 5);
    }
  }
}

// Nothing finer than the quantiser the picture was refined to, however much room there is; and a
// picture that fits nowhere goes out at the coarsest quantiser.
TEST(KeyRecode, StaysWithinTheFloorAndTheCoarsest) {
  using molvex_platform::encoder::KeyRecode;
  KeyRecode roomy = KeyRecode::within(1e9, 24);
  EXPECT_EQ(roomy.next(30, 1e6), std::optional<int>(24));
  EXPECT_EQ(roomy.next(24, 2e6), std::nullopt);
  KeyRecode tight = KeyRecode::within(1e3, 24);
  int qp = 24, encodes = 1;
  for (auto next = tight.next(qp, 1e6); next; next = tight.next(qp, 1e6)) {
    qp = *next;
    ++encodes;
  }
  EXPECT_EQ(qp, 52);
  EXPECT_LE(encodes, 5);
}

}  // namespace
