#pragma once
// Test video for the interop tests: moving colour bars encoded with libx264 (Constrained Baseline,
// SPS/PPS before every IDR) and cut into RTP packets (RFC 6184 mode 1: single NAL units and FU-A).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace molvex_platform::webrtc::testing {

class H264Source {
 public:
  H264Source(int width, int height) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) return;
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->width = width;
    ctx_->height = height;
    ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx_->time_base = {1, 30};
    ctx_->gop_size = 30;
    ctx_->max_b_frames = 0;
    ctx_->bit_rate = 500000;
    av_opt_set(ctx_->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx_->priv_data, "profile", "baseline", 0);
    av_opt_set(ctx_->priv_data, "x264-params", "repeat-headers=1:level=3.1", 0);
    av_opt_set(ctx_->priv_data, "forced-idr", "1", 0);
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
      avcodec_free_context(&ctx_);
      return;
    }
    frame_ = av_frame_alloc();
    frame_->format = ctx_->pix_fmt;
    frame_->width = width;
    frame_->height = height;
    av_frame_get_buffer(frame_, 0);
    packet_ = av_packet_alloc();
  }
  ~H264Source() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  bool ok() const { return ctx_ != nullptr; }
  // The next frame is an IDR (the answer to a PLI).
  void request_key_frame() { key_requested_ = true; }
  // Whether the last access unit from next() was an IDR.
  bool last_was_key() const { return last_key_; }

  // The next access unit in Annex B form (empty if the encoder held it back).
  std::vector<std::uint8_t> next() {
    av_frame_make_writable(frame_);
    for (int y = 0; y < ctx_->height; ++y) {
      for (int x = 0; x < ctx_->width; ++x) frame_->data[0][y * frame_->linesize[0] + x] = (x + n_ * 4) & 0xFF;
    }
    for (int y = 0; y < ctx_->height / 2; ++y) {
      for (int x = 0; x < ctx_->width / 2; ++x) {
        frame_->data[1][y * frame_->linesize[1] + x] = static_cast<std::uint8_t>(64 + y);
        frame_->data[2][y * frame_->linesize[2] + x] = static_cast<std::uint8_t>(192 - x);
      }
    }
    frame_->pts = n_++;
    frame_->pict_type = key_requested_ ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    key_requested_ = false;
    last_key_ = false;
    std::vector<std::uint8_t> out;
    if (avcodec_send_frame(ctx_, frame_) < 0) return out;
    while (avcodec_receive_packet(ctx_, packet_) == 0) {
      last_key_ = last_key_ || (packet_->flags & AV_PKT_FLAG_KEY) != 0;
      out.insert(out.end(), packet_->data, packet_->data + packet_->size);
      av_packet_unref(packet_);
    }
    return out;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int n_ = 0;
  bool key_requested_ = false, last_key_ = false;
};

// RTP payloads of one access unit: each NAL unit alone when it fits, else FU-A fragments.
inline std::vector<std::vector<std::uint8_t>> h264_payloads(const std::vector<std::uint8_t>& au,
                                                            std::size_t limit = 1188) {
  std::vector<std::pair<std::size_t, std::size_t>> nals;  // start, end
  std::size_t i = 0, start = std::string::npos;
  while (i + 3 <= au.size()) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      if (start != std::string::npos) {
        std::size_t end = i;
        while (end > start && au[end - 1] == 0) --end;
        nals.emplace_back(start, end);
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != std::string::npos && start < au.size()) nals.emplace_back(start, au.size());
  std::vector<std::vector<std::uint8_t>> out;
  for (auto [s, e] : nals) {
    if (e <= s) continue;
    std::uint8_t header = au[s];
    if ((header & 0x1F) == 9) continue;  // access-unit delimiter
    if (e - s <= limit) {
      out.emplace_back(au.begin() + static_cast<std::ptrdiff_t>(s), au.begin() + static_cast<std::ptrdiff_t>(e));
      continue;
    }
    std::size_t pos = s + 1;
    bool first = true;
    while (pos < e) {
      std::size_t n = std::min(limit - 2, e - pos);
      std::vector<std::uint8_t> fu{static_cast<std::uint8_t>((header & 0xE0) | 28),
                                   static_cast<std::uint8_t>((first ? 0x80 : 0) | (pos + n == e ? 0x40 : 0) |
                                                             (header & 0x1F))};
      fu.insert(fu.end(), au.begin() + static_cast<std::ptrdiff_t>(pos),
                au.begin() + static_cast<std::ptrdiff_t>(pos + n));
      out.push_back(std::move(fu));
      pos += n;
      first = false;
    }
  }
  return out;
}

}  // namespace molvex_platform::webrtc::testing
