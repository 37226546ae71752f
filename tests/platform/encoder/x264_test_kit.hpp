#pragma once
// What the libx264 backend's tests share: pictures (noise, text, an animation, windows), a decoder
// that also reads each block's quantiser, a backend session decoded as it goes, and measures of
// how far a decoded picture is from its source.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/video_enc_params.h>
}

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "media/video_encoder.hpp"
#include "platform/capture/pixel_buffer.hpp"
#include "platform/encoder/encoder.hpp"

namespace x264_test_kit {

using molvex_media::CapturedFrame;
using molvex_media::EncodedFrame;
using molvex_media::MonoTime;
using molvex_media::VideoEncoder;
using molvex_platform::capture::PictureOrigin;
using molvex_platform::capture::PixelBuffer;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kWidth = 640, kHeight = 360;

// A picture that changes every frame: a moving gradient over noise, so the bit rate matters.
std::shared_ptr<PixelBuffer> picture(int index, std::mt19937& rng, std::uint32_t w = kWidth, std::uint32_t h = kHeight);

std::vector<int> nal_types(const Bytes& access_unit);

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

// Pictures for the unchanged-block cases: a smooth ramp, on which flat bands are painted.
std::shared_ptr<PixelBuffer> ramp(std::uint32_t w, std::uint32_t h);

// `from` with rows [begin, end) painted flat at `luma`, numbered as made from `from` with those
// rows changed (as the capture numbers a grab of the rectangles drawn on).
std::shared_ptr<PixelBuffer> painted(const PixelBuffer& from, std::uint32_t begin, std::uint32_t end,
                                     std::uint8_t luma);

std::shared_ptr<PixelBuffer> numbered(std::shared_ptr<PixelBuffer> pic);

// The largest mean absolute luma difference of any 16x16 block between a decoded picture and its
// source.
double worst_block_error(const std::vector<std::uint8_t>& decoded, const PixelBuffer& source);

// A page of text: dark strokes of glyph-like cells on white, with blank cells and blank lines,
// as costly to code sharply as a screen of text.
std::shared_ptr<PixelBuffer> text_page(std::uint32_t w, std::uint32_t h, unsigned seed);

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
      if (on_decoded) on_decoded();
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
  std::function<void()> on_decoded;  // called after each sample is decoded
};

// Encodes the still `page` at frames [from, to] and returns the first at which the viewer's picture
// has settled: every block shown at `still_qp` or finer (from the frames that changed its pixels),
// or as close to its source as that (a block whose residual at the target is nothing is left as it
// is). -1 when it never does.
int settle_still_page(DecodedSession& run, const std::shared_ptr<PixelBuffer>& page, int from, int to, int still_qp,
                      std::int64_t step);

// The quantisers the decoder shows for the 16x16 blocks of rows [top, bottom) of the last frame:
// the largest.
int coarsest_in_rows(const Decoder& decoder, std::uint32_t top, std::uint32_t bottom);

// The picture with a region that moves every frame and never stops at its top right, like video
// or an animation: waves that shift every frame, with a light grain.
std::shared_ptr<PixelBuffer> with_animation(const PixelBuffer& under, int index, std::mt19937& rng);

// `under` with the rectangle (x, y, w, h) taken from a page of text of its own.
std::shared_ptr<PixelBuffer> with_window(const PixelBuffer& under, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                         std::uint32_t h, unsigned seed);

}  // namespace x264_test_kit
