// The libx264 backend through the media encoder, checked by decoding its output with libavcodec.
#include "platform/encoder/encoder.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/video_enc_params.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "media/video_encoder.hpp"
#include "platform/encoder/impl/annexb_split.hpp"
#include "platform/encoder/impl/frame_qp.hpp"
#include "platform/encoder/impl/unchanged_blocks.hpp"
#include "platform/encoder/impl/warm_keeper.hpp"

namespace {

using molvex_media::CapturedFrame;
using molvex_media::EncodedFrame;
using molvex_media::MonoTime;
using molvex_media::VideoEncoder;
using molvex_platform::capture::PictureOrigin;
using molvex_platform::capture::PixelBuffer;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kWidth = 640, kHeight = 360;

// A picture that changes every frame: a moving gradient over noise, so the bit rate matters.
std::shared_ptr<PixelBuffer> picture(int index, std::mt19937& rng, std::uint32_t w = kWidth, std::uint32_t h = kHeight) {
  auto pic = std::make_shared<PixelBuffer>(w, h);
  std::uniform_int_distribution<int> noise(0, 60);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) pic->y()[y * pic->stride() + x] = std::uint8_t(40 + ((x + y + index * 7) % 128) + noise(rng));
  }
  for (std::uint32_t y = 0; y < h / 2; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) pic->uv()[y * pic->stride() + x] = std::uint8_t(100 + noise(rng) / 2);
  }
  return pic;
}

std::vector<int> nal_types(const Bytes& access_unit) {
  std::vector<int> types;
  for (auto nal : molvex_platform::encoder::split_annexb(access_unit)) types.push_back(nal[0] & 0x1f);
  return types;
}

class Decoder {
 public:
  Decoder() {
    ctx_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    ctx_->export_side_data |= AV_CODEC_EXPORT_DATA_VIDEO_ENC_PARAMS;
    avcodec_open2(ctx_, avcodec_find_decoder(AV_CODEC_ID_H264), nullptr);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~Decoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  // Frames decoded from this access unit, and the last one's size, centre luma and luma plane.
  int decode(const Bytes& au) {
    av_new_packet(packet_, int(au.size()));
    std::copy(au.begin(), au.end(), packet_->data);
    int decoded = 0;
    if (avcodec_send_packet(ctx_, packet_) < 0) return -1;
    av_packet_unref(packet_);
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      ++decoded;
      width = frame_->width;
      height = frame_->height;
      centre_luma = frame_->data[0][(frame_->height / 2) * frame_->linesize[0] + frame_->width / 2];
      luma.resize(std::size_t(width) * std::size_t(height));
      for (int row = 0; row < height; ++row) {
        std::copy_n(frame_->data[0] + row * frame_->linesize[0], width, luma.begin() + std::ptrdiff_t(row) * width);
      }
      // The quantiser of every 16x16 block, where the decoder tells it.
      block_qp.clear();
      if (const AVFrameSideData* side = av_frame_get_side_data(frame_, AV_FRAME_DATA_VIDEO_ENC_PARAMS)) {
        auto* params = reinterpret_cast<AVVideoEncParams*>(side->data);
        const int columns = (width + 15) / 16;
        block_qp.assign(std::size_t(columns) * std::size_t((height + 15) / 16), -1);
        for (unsigned i = 0; i < params->nb_blocks; ++i) {
          const AVVideoBlockParams* block = av_video_enc_params_block(params, i);
          const std::size_t at = std::size_t(block->src_y / 16) * std::size_t(columns) + std::size_t(block->src_x / 16);
          if (at < block_qp.size()) block_qp[at] = params->qp + block->delta_qp;
        }
      }
    }
    return decoded;
  }
  int width = 0, height = 0, centre_luma = -1;
  std::vector<std::uint8_t> luma;
  std::vector<int> block_qp;  // per 16x16 block of the last frame, rows top to bottom

 private:
  AVCodecContext* ctx_;
  AVFrame* frame_;
  AVPacket* packet_;
};

class X264Test : public ::testing::Test {
 protected:
  std::unique_ptr<VideoEncoder> make(std::uint32_t bitrate) {
    auto created = VideoEncoder::create({kWidth, kHeight, bitrate, 30},
                                        [this](EncodedFrame f) { frames.push_back(std::move(f)); }, epoch);
    if (auto* text = std::get_if<std::string>(&created)) {
      ADD_FAILURE() << *text;
      return nullptr;
    }
    return std::move(std::get<std::unique_ptr<VideoEncoder>>(created));
  }
  CapturedFrame frame(int index, std::uint32_t w = kWidth, std::uint32_t h = kHeight) {
    return CapturedFrame{picture(index, rng, w, h), epoch + std::chrono::milliseconds(33 * index), w, h};
  }

  MonoTime epoch = std::chrono::steady_clock::now();
  std::mt19937 rng{7};
  std::vector<EncodedFrame> frames;
};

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

// Pictures for the unchanged-block cases: a smooth ramp, on which flat bands are painted.
std::shared_ptr<PixelBuffer> ramp(std::uint32_t w, std::uint32_t h) {
  auto pic = std::make_shared<PixelBuffer>(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) pic->y()[y * pic->stride() + x] = std::uint8_t(40 + (x + y) / 4);
  }
  std::fill(pic->uv(), pic->uv() + pic->stride() * h / 2, std::uint8_t(128));
  return pic;
}

// `from` with rows [begin, end) painted flat at `luma`, numbered as made from `from` with those
// rows changed (as the capture numbers a grab of the rectangles drawn on).
std::shared_ptr<PixelBuffer> painted(const PixelBuffer& from, std::uint32_t begin, std::uint32_t end,
                                     std::uint8_t luma) {
  auto pic = std::make_shared<PixelBuffer>(from);
  for (std::uint32_t y = begin; y < end; ++y) std::fill_n(pic->y() + y * pic->stride(), pic->width(), luma);
  pic->set_origin({PixelBuffer::next_serial(), {{from.origin().serial, {{0, begin, from.width(), end - begin}}}}});
  return pic;
}

std::shared_ptr<PixelBuffer> numbered(std::shared_ptr<PixelBuffer> pic) {
  pic->set_origin({PixelBuffer::next_serial(), {}});
  return pic;
}

// The largest mean absolute luma difference of any 16x16 block between a decoded picture and its
// source.
double worst_block_error(const std::vector<std::uint8_t>& decoded, const PixelBuffer& source) {
  double worst = 0;
  const std::uint32_t w = source.width(), h = source.height();
  for (std::uint32_t by = 0; by < h; by += 16) {
    for (std::uint32_t bx = 0; bx < w; bx += 16) {
      double sum = 0;
      int n = 0;
      for (std::uint32_t y = by; y < std::min(by + 16, h); ++y) {
        for (std::uint32_t x = bx; x < std::min(bx + 16, w); ++x, ++n) {
          sum += std::abs(int(decoded[y * w + x]) - int(source.y_at(x, y)));
        }
      }
      worst = std::max(worst, sum / n);
    }
  }
  return worst;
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

// A page of text: dark strokes of glyph-like cells on white, with blank cells and blank lines,
// as costly to code sharply as a screen of text.
std::shared_ptr<PixelBuffer> text_page(std::uint32_t w, std::uint32_t h, unsigned seed) {
  auto pic = std::make_shared<PixelBuffer>(w, h);
  std::fill(pic->y(), pic->y() + pic->stride() * h, std::uint8_t(235));
  std::fill(pic->uv(), pic->uv() + pic->stride() * h / 2, std::uint8_t(128));
  std::mt19937 rng(seed);
  for (std::uint32_t top = 2; top + 14 <= h; top += 18) {
    if (rng() % 6 == 0) continue;  // a blank line
    for (std::uint32_t left = 4; left + 8 <= w; left += 8) {
      if (rng() % 7 == 0) continue;  // a space
      for (int stroke = 0; stroke < 3; ++stroke) {
        const bool across = rng() % 2;
        const std::uint32_t x = left + rng() % 7, y = top + 1 + rng() % 11;
        for (std::uint32_t i = 0; i < (across ? 6u : 10u); ++i) {
          const std::uint32_t px = across ? std::min(left + i, w - 1) : x, py = across ? y : std::min(top + i, h - 1);
          pic->y()[py * pic->stride() + px] = 30;
        }
      }
    }
  }
  return pic;
}

// A backend session whose every sample is decoded as it comes, with the sizes and instants sent.
struct DecodedSession {
  DecodedSession(std::uint32_t w, std::uint32_t h, const molvex_platform::encoder::RateSettings& rate) {
    namespace enc = molvex_platform::encoder;
    auto made = enc::make_x264_backend()->create({w, h}, rate, false, [this](int status, const enc::EncodedSample* sample) {
      ASSERT_EQ(status, 0);
      ASSERT_TRUE(sample);
      Bytes au;
      if (sample->key) {
        for (const auto& set : sample->parameter_sets) {
          au.insert(au.end(), {0, 0, 0, 1});
          au.insert(au.end(), set.begin(), set.end());
        }
      }
      for (std::size_t at = 0; at + 4 <= sample->data.size();) {
        const std::size_t n = std::size_t(sample->data[at]) << 24 | std::size_t(sample->data[at + 1]) << 16 |
                              std::size_t(sample->data[at + 2]) << 8 | sample->data[at + 3];
        au.insert(au.end(), {0, 0, 0, 1});
        au.insert(au.end(), sample->data.begin() + std::ptrdiff_t(at + 4), sample->data.begin() + std::ptrdiff_t(at + 4 + n));
        at += 4 + n;
      }
      sent.emplace_back(sample->pts_us, sample->data.size());
      ASSERT_EQ(decoder.decode(au), 1);
    });
    if (auto* session_ptr = std::get_if<std::unique_ptr<enc::H264Session>>(&made)) session = std::move(*session_ptr);
  }
  // The most bits sent in any second.
  double worst_second_bits() const {
    double worst = 0;
    for (std::size_t f = 0; f < sent.size(); ++f) {
      double bits = 0;
      for (std::size_t g = f; g < sent.size() && sent[g].first < sent[f].first + 1'000'000; ++g) bits += 8.0 * double(sent[g].second);
      worst = std::max(worst, bits);
    }
    return worst;
  }
  Decoder decoder;
  std::unique_ptr<molvex_platform::encoder::H264Session> session;
  std::vector<std::pair<std::int64_t, std::size_t>> sent;  // (pts, bytes)
};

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
    if (i <= 45) {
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

// Encodes the still `page` at frames [from, to] and returns the first at which the viewer's picture
// has settled: every block shown at `still_qp` or finer (from the frames that changed its pixels),
// or as close to its source as that (a block whose residual at the target is nothing is left as it
// is). -1 when it never does.
int settle_still_page(DecodedSession& run, const std::shared_ptr<PixelBuffer>& page, int from, int to, int still_qp,
                      std::int64_t step) {
  const std::uint32_t w = page->width(), columns = w / 16;
  std::vector<int> shown_qp = run.decoder.block_qp;
  std::vector<std::uint8_t> before = run.decoder.luma;
  int settled_at = -1;
  for (int i = from; i <= to; ++i) {
    EXPECT_EQ(run.session->encode(page, i * step, false), 0);
    for (std::uint32_t b = 0; b < shown_qp.size(); ++b) {
      const std::uint32_t bx = (b % columns) * 16, by = (b / columns) * 16;
      bool moved = false;
      for (std::uint32_t y = by; y < by + 16 && !moved; ++y) {
        moved = !std::equal(before.begin() + y * w + bx, before.begin() + y * w + bx + 16, run.decoder.luma.begin() + y * w + bx);
      }
      if (moved) shown_qp[b] = run.decoder.block_qp[b];
    }
    before = run.decoder.luma;
    bool settled = worst_block_error(run.decoder.luma, *page) < 6.0;
    for (std::uint32_t b = 0; b < shown_qp.size() && settled; ++b) {
      const std::uint32_t bx = (b % columns) * 16, by = (b / columns) * 16;
      int sum = 0;
      for (std::uint32_t y = by; y < by + 16; ++y) {
        for (std::uint32_t x = bx; x < bx + 16; ++x) sum += std::abs(int(run.decoder.luma[y * w + x]) - int(page->y_at(x, y)));
      }
      settled = shown_qp[b] <= still_qp || sum <= 256;
    }
    if (settled && settled_at < 0) settled_at = i;
  }
  return settled_at;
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

// The quantisers the decoder shows for the 16x16 blocks of rows [top, bottom) of the last frame:
// the largest.
int coarsest_in_rows(const Decoder& decoder, std::uint32_t top, std::uint32_t bottom) {
  const std::uint32_t columns = std::uint32_t(decoder.width + 15) / 16;
  int coarsest = -1;
  for (std::uint32_t b = (top / 16) * columns; b < (bottom / 16) * columns && b < decoder.block_qp.size(); ++b) {
    coarsest = std::max(coarsest, decoder.block_qp[b]);
  }
  return coarsest;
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

// The picture with a region that moves every frame and never stops at its top right, like video
// or an animation: waves that shift every frame, with a light grain.
std::shared_ptr<PixelBuffer> with_animation(const PixelBuffer& under, int index, std::mt19937& rng) {
  constexpr std::uint32_t kX = 400, kY = 16, kW = 224, kH = 128;
  auto pic = std::make_shared<PixelBuffer>(under);
  std::uniform_int_distribution<int> grain(-6, 6);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      const double v = 120 + 50 * std::sin((x + 4.0 * index) / 20.0) + 30 * std::sin((y + x / 2.0 + 3.0 * index) / 13.0);
      pic->y()[(kY + y) * pic->stride() + kX + x] = std::uint8_t(std::clamp(int(v) + grain(rng), 0, 255));
    }
  }
  for (std::uint32_t y = 0; y < kH / 2; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      pic->uv()[(kY / 2 + y) * pic->stride() + kX + x] = std::uint8_t(128 + 40 * std::sin((x + y + 5.0 * index) / 17.0));
    }
  }
  pic->set_origin({PixelBuffer::next_serial(), {}});
  return pic;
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

// `under` with the rectangle (x, y, w, h) taken from a page of text of its own.
std::shared_ptr<PixelBuffer> with_window(const PixelBuffer& under, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                         std::uint32_t h, unsigned seed) {
  auto text = text_page(under.width(), under.height(), seed);
  auto pic = std::make_shared<PixelBuffer>(under);
  for (std::uint32_t r = y; r < y + h; ++r) std::copy_n(text->y() + r * text->stride() + x, w, pic->y() + r * pic->stride() + x);
  pic->set_origin({PixelBuffer::next_serial(), {{under.origin().serial, {{x, y, w, h}}}}});
  return pic;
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
// viewer asked for a key frame again.
TEST(FrameQp, AFrameWorthMoreThanItsShareTakesAtMostAThirdOfASecondsRate) {
  struct Case {
    const char* name;
    double bps, fps, limit_factor;
    double sent_bits;  // a frame sent at the instant asked
    double expected;
  };
  const Case cases[] = {
      {"the limit leaves more", 12'000'000, 60, 1.5, 0, 0.3 * 12'000'000},
      {"the limit leaves less", 2'000'000, 30, 1.1, 0, 200'000 - 2 * 66'666.7},
      {"the bucket holds half the limit", 4'000'000, 30, 1.5, 1'000'000, 2'000'000 - 1'000'000 - 2 * 133'333.3},
      {"the bucket is beyond it", 4'000'000, 30, 1.5, 2'100'000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    molvex_platform::encoder::FrameQp qp({c.bps, c.fps, c.bps * c.limit_factor, 1.0});
    if (c.sent_bits > 0) qp.encoded(0, false, 30, std::size_t(c.sent_bits / 8), 100, 100);
    EXPECT_NEAR(qp.burst_bits(0), c.expected, 0.01 * c.bps);
  }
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

}  // namespace
