// The libx264 backend through the media encoder, checked by decoding its output with libavcodec.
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

TEST_F(X264Test, DecodableAnnexBWithParameterSetsOnEveryKeyFrame) {
  // A rate the noisy pictures fit in: beyond it frames would wait for the bucket to drain.
  auto encoder = make(20'000'000);
  ASSERT_TRUE(encoder);
  EXPECT_EQ(encoder->name(), "libx264(软件)");
  for (int i = 0; i < 40; ++i) {
    ASSERT_FALSE(encoder->encode(frame(i), i == 25));
    ASSERT_EQ(frames.size(), std::size_t(i + 1)) << "each frame comes out of its own encode call";
  }
  encoder.reset();  // flushes
  ASSERT_EQ(frames.size(), 40u);

  Decoder decoder;
  int decoded = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    SCOPED_TRACE(i);
    ASSERT_GE(f.bytes.size(), 5u);
    EXPECT_EQ(Bytes(f.bytes.begin(), f.bytes.begin() + 4), (Bytes{0, 0, 0, 1}));
    auto types = nal_types(f.bytes);
    // Only the first frame and the forced one are key frames: no periodic ones.
    EXPECT_EQ(f.key, i == 0 || i == 25);
    if (f.key) {
      ASSERT_GE(types.size(), 3u);
      EXPECT_EQ(types[0], 7);  // SPS
      EXPECT_EQ(types[1], 8);  // PPS
      EXPECT_EQ(types.back(), 5);  // IDR slice
    } else {
      EXPECT_EQ(types.front(), 1);  // begins directly with its slice
    }
    EXPECT_EQ(f.captured_at, epoch + std::chrono::milliseconds(33 * i));
    EXPECT_EQ(f.width, kWidth);
    int n = decoder.decode(f.bytes);
    ASSERT_GE(n, 0);
    decoded += n;
  }
  EXPECT_EQ(decoded, 40);
  EXPECT_EQ(decoder.width, int(kWidth));
  EXPECT_EQ(decoder.height, int(kHeight));

  // A decoder that joins at the forced key frame needs nothing from before it.
  Decoder late;
  EXPECT_EQ(late.decode(frames[25].bytes), 1);
}

TEST_F(X264Test, DecodedPictureMatchesTheInput) {
  auto encoder = make(2'000'000);
  ASSERT_TRUE(encoder);
  auto flat = std::make_shared<PixelBuffer>(kWidth, kHeight);
  std::fill(flat->y(), flat->y() + flat->stride() * kHeight, std::uint8_t(180));
  std::fill(flat->uv(), flat->uv() + flat->stride() * kHeight / 2, std::uint8_t(128));
  ASSERT_FALSE(encoder->encode(CapturedFrame{flat, epoch, kWidth, kHeight}, false));
  encoder.reset();
  ASSERT_EQ(frames.size(), 1u);
  Decoder decoder;
  EXPECT_EQ(decoder.decode(frames[0].bytes), 1);
  EXPECT_NEAR(decoder.centre_luma, 180, 2);
}

TEST_F(X264Test, RunTimeBitrateChangeTakesEffect) {
  auto encoder = make(3'000'000);
  ASSERT_TRUE(encoder);
  // By the pictures the frames show: a picture beyond the limit may wait for the next one.
  auto average_bytes = [&](int from, int to) {
    std::size_t total = 0, count = 0;
    for (const auto& f : frames) {
      if (f.captured_at < epoch + std::chrono::milliseconds(33 * from) || f.captured_at >= epoch + std::chrono::milliseconds(33 * to)) continue;
      total += f.bytes.size();
      ++count;
    }
    return count ? double(total) / double(count) : 0.0;
  };
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(encoder->encode(frame(i), false));
  encoder->set_rate(300'000, 30);
  for (int i = 60; i < 120; ++i) ASSERT_FALSE(encoder->encode(frame(i), false));
  encoder.reset();
  ASSERT_GE(frames.size(), 110u);
  double high = average_bytes(30, 60), low = average_bytes(90, 120);
  // 3 Mbit/s at 30 fps is about 12.5 kB a frame, 0.3 Mbit/s about 1.25 kB.
  EXPECT_GT(high, 4 * low) << "high " << high << " low " << low;
  EXPECT_LT(low, 4000) << low;
  int keys = 0;
  for (const auto& f : frames) keys += f.key;
  EXPECT_EQ(keys, 1);  // the change kept the session: no new key frame
}

TEST_F(X264Test, SizeChangeRebuildsAndStartsWithAKeyFrame) {
  auto encoder = make(1'000'000);
  ASSERT_TRUE(encoder);
  ASSERT_FALSE(encoder->encode(frame(0), false));
  ASSERT_FALSE(encoder->encode(frame(1, 320, 180), false));
  encoder.reset();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[1].key);
  EXPECT_EQ(frames[1].width, 320u);
  Decoder decoder;
  EXPECT_EQ(decoder.decode(frames[1].bytes), 1);
  EXPECT_EQ(decoder.width, 320);
}

TEST_F(X264Test, NoKeyFramesBeyondTheFirstWithoutARequest) {
  // Longer than x264's default key-frame interval (250), with hard scene cuts every 50 frames,
  // which x264 would otherwise turn into IDR frames.
  constexpr std::uint32_t w = 160, h = 96;
  // A rate the cuts fit in, so every one of them is encoded as it comes.
  auto created = VideoEncoder::create({w, h, 2'000'000, 30}, [this](EncodedFrame f) { frames.push_back(std::move(f)); },
                                      epoch);
  auto& encoder = std::get<std::unique_ptr<VideoEncoder>>(created);
  auto calm = picture(0, rng, w, h);
  for (int i = 0; i < 300; ++i) {
    auto pic = i % 50 == 49 ? picture(i * 13, rng, w, h) : calm;
    ASSERT_FALSE(encoder->encode(CapturedFrame{pic, epoch + std::chrono::milliseconds(33 * i), w, h}, false));
  }
  encoder.reset();
  ASSERT_EQ(frames.size(), 300u);
  int keys = 0;
  for (const auto& f : frames) keys += f.key;
  EXPECT_EQ(keys, 1);
  EXPECT_TRUE(frames[0].key);
}

// A warm-up on a blank picture gives nothing out and teaches the rate nothing: the first frame after
// it is the same key frame, of the same size, as a fresh encoder's first frame of that picture.
TEST_F(X264Test, AWarmUpGivesNothingAndLeavesTheFirstKeyFrameAsItWas) {
  auto fresh = make(8'000'000);
  ASSERT_TRUE(fresh);
  ASSERT_FALSE(fresh->encode(frame(1), false));
  ASSERT_EQ(frames.size(), 1u);
  const EncodedFrame alone = frames.back();
  frames.clear();
  auto warmed = make(8'000'000);
  ASSERT_TRUE(warmed);
  auto blank = std::make_shared<PixelBuffer>(kWidth, kHeight);
  ASSERT_TRUE(warmed->warm_up({blank, epoch, kWidth, kHeight}));
  EXPECT_TRUE(frames.empty()) << "the warm-up gave a frame out";
  ASSERT_FALSE(warmed->encode(frame(1), false));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames.back().key);
  Decoder plain, after_warm_up;
  ASSERT_EQ(plain.decode(alone.bytes), 1);
  ASSERT_EQ(after_warm_up.decode(frames.back().bytes), 1) << "the first frame does not decode alone";
  EXPECT_EQ(after_warm_up.block_qp, plain.block_qp) << "the warm-up changed how the first frame is costed";
}

// A session taking over the encoder of one that ended: its first frame is an IDR with parameter
// sets that a new decoder shows alone, of this session's picture at this session's instant, and
// what follows decodes on from it. Only the same size and frame rate take it over, and only within
// the keeping time.
struct WarmCase {
  const char* name;
  std::uint32_t w, h, fps;
  std::chrono::milliseconds wait;
  bool reused;
};

class X264Warm : public X264Test, public ::testing::WithParamInterface<WarmCase> {};

TEST_P(X264Warm, ASecondSessionStartsAloneFromItsOwnPicture) {
  const WarmCase& c = GetParam();
  std::shared_ptr<molvex_platform::encoder::H264Backend> backend =
      molvex_platform::encoder::make_x264_backend(std::chrono::milliseconds(1500));
  auto sink = [this](EncodedFrame f) { frames.push_back(std::move(f)); };
  {
    auto first = VideoEncoder::create({kWidth, kHeight, 20'000'000, 30}, sink, epoch, backend);
    auto& encoder = std::get<std::unique_ptr<VideoEncoder>>(first);
    EXPECT_FALSE(encoder->reused());
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(encoder->encode(frame(i), false));
  }
  std::this_thread::sleep_for(c.wait);
  frames.clear();
  const MonoTime later = epoch + std::chrono::seconds(5);
  auto second = VideoEncoder::create({c.w, c.h, 20'000'000, c.fps}, sink, later, backend);
  auto& encoder = std::get<std::unique_ptr<VideoEncoder>>(second);
  EXPECT_EQ(encoder->reused(), c.reused);
  // Unlike anything the first session saw.
  std::vector<std::shared_ptr<PixelBuffer>> pictures;
  for (int i = 0; i < 5; ++i) {
    auto pic = std::make_shared<PixelBuffer>(c.w, c.h);
    for (std::uint32_t y = 0; y < c.h; ++y) {
      for (std::uint32_t x = 0; x < c.w; ++x) pic->y()[y * pic->stride() + x] = std::uint8_t(200 - (x / 8 + i * 3) % 90);
    }
    std::fill(pic->uv(), pic->uv() + pic->stride() * c.h / 2, std::uint8_t(128));
    pictures.push_back(pic);
    ASSERT_FALSE(encoder->encode(CapturedFrame{pic, later + std::chrono::milliseconds(33 * i), c.w, c.h}, false));
  }
  encoder.reset();
  ASSERT_EQ(frames.size(), pictures.size());
  EXPECT_TRUE(frames[0].key);
  EXPECT_EQ(frames[0].captured_at, later);
  const auto types = nal_types(frames[0].bytes);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], 7);
  EXPECT_EQ(types[1], 8);
  EXPECT_EQ(types.back(), 5);
  Decoder fresh;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i == 0, frames[i].key);
    ASSERT_EQ(fresh.decode(frames[i].bytes), 1);
    EXPECT_EQ(fresh.width, int(c.w));
    EXPECT_LT(worst_block_error(fresh.luma, *pictures[i]), 6.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, X264Warm,
    ::testing::Values(WarmCase{"SameShape", kWidth, kHeight, 30, std::chrono::milliseconds(0), true},
                      WarmCase{"OtherSize", 320, 180, 30, std::chrono::milliseconds(0), false},
                      WarmCase{"OtherFrameRate", kWidth, kHeight, 60, std::chrono::milliseconds(0), false},
                      WarmCase{"AfterItsTime", kWidth, kHeight, 30, std::chrono::milliseconds(2000), false}),
    [](const ::testing::TestParamInfo<WarmCase>& info) { return std::string(info.param.name); });

// Blocks libx264 is told are unchanged are copied from the picture it encoded last: the hints
// must hold against that picture, not against whatever the capture made the new one from.
TEST_F(X264Test, UnchangedBlockHintsHoldAgainstThePictureEncodedLast) {
  constexpr std::uint32_t w = 320, h = 192;
  auto a = numbered(ramp(w, h));
  auto b = painted(*a, 64, 96, 230);   // made from a
  auto c = painted(*b, 128, 160, 20);  // made from b, which the encoder may not have seen
  auto rewritten = painted(*a, 0, 0, 0);
  std::fill_n(rewritten->y() + 32 * rewritten->stride(), rewritten->stride() * 16, std::uint8_t(220));
  struct Step {
    std::shared_ptr<PixelBuffer> picture;
    bool key;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"made from the last one", {{a, false}, {b, false}}},
      {"one skipped", {{a, false}, {c, false}}},
      {"key frame after one skipped", {{a, false}, {c, true}}},
      {"the same picture again, then the next", {{a, false}, {a, false}, {b, false}, {b, false}, {c, false}}},
      {"rewritten after it was numbered", {{a, false}, {rewritten, false}}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    frames.clear();
    auto created = VideoEncoder::create({w, h, 4'000'000, 30}, [this](EncodedFrame f) { frames.push_back(std::move(f)); },
                                        epoch);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<VideoEncoder>>(created));
    auto& encoder = std::get<std::unique_ptr<VideoEncoder>>(created);
    for (std::size_t i = 0; i < test.steps.size(); ++i) {
      const auto& step = test.steps[i];
      ASSERT_FALSE(encoder->encode(CapturedFrame{step.picture, epoch + std::chrono::milliseconds(33 * i), w, h}, step.key));
    }
    encoder.reset();
    ASSERT_EQ(frames.size(), test.steps.size());
    Decoder decoder;
    for (const auto& f : frames) ASSERT_EQ(decoder.decode(f.bytes), 1);
    const PixelBuffer& last = *test.steps.back().picture;
    EXPECT_LT(worst_block_error(decoder.luma, last), 6.0);
    if (test.steps.back().key) {
      Decoder joined;  // from the key frame alone
      ASSERT_EQ(joined.decode(frames.back().bytes), 1);
      EXPECT_LT(worst_block_error(joined.luma, last), 6.0);
    }
  }
}

// The hints reach libx264: rows a picture's origin wrongly calls unchanged keep the old pixels.
TEST_F(X264Test, UnchangedRowsAreTakenFromThePictureBefore) {
  constexpr std::uint32_t w = 320, h = 192;
  auto a = numbered(ramp(w, h));
  auto b = painted(*a, 64, 96, 230);
  b->set_origin({b->origin().serial, {{a->origin().serial, {}}}});
  auto created = VideoEncoder::create({w, h, 4'000'000, 30}, [this](EncodedFrame f) { frames.push_back(std::move(f)); },
                                      epoch);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<VideoEncoder>>(created));
  auto& encoder = std::get<std::unique_ptr<VideoEncoder>>(created);
  ASSERT_FALSE(encoder->encode(CapturedFrame{a, epoch, w, h}, false));
  ASSERT_FALSE(encoder->encode(CapturedFrame{b, epoch + std::chrono::milliseconds(33), w, h}, false));
  encoder.reset();
  ASSERT_EQ(frames.size(), 2u);
  Decoder decoder;
  for (const auto& f : frames) ASSERT_EQ(decoder.decode(f.bytes), 1);
  EXPECT_LT(worst_block_error(decoder.luma, *a), 6.0);
}

}  // namespace
