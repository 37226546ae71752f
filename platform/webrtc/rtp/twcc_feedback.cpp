#include "platform/webrtc/rtp/twcc_feedback.hpp"

namespace molvex_platform::webrtc::rtp {
namespace {

// 400 statuses cost at most 8 + 116 chunk bytes + 800 delta bytes: inside one SRTCP packet on a
// 1200-byte path.
constexpr size_t kMaxStatuses = 400;
// Arrivals far behind the window are never reported; bound what a burst of stale numbers keeps.
constexpr size_t kMaxStored = 8192;
// The peer chooses the sequence numbers: one build covers at most this many, so jumps cannot
// make us write (or loop over) thousands of loss reports. Ten times what 100 ms of 1080p needs.
constexpr int64_t kMaxStatusesPerBuild = 8 * int64_t(kMaxStatuses);

int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

TwccFeedbackGenerator::TwccFeedbackGenerator(uint32_t sender_ssrc) : sender_ssrc_(sender_ssrc) {}

void TwccFeedbackGenerator::on_packet(uint16_t seq, int64_t arrival_us, uint32_t media_ssrc) {
  const int64_t ext = unwrapper_.unwrap(seq);
  media_ssrc_ = media_ssrc;
  if (next_base_ && ext < *next_base_) return;  // already reported as lost
  if (arrivals_.size() >= kMaxStored) arrivals_.erase(arrivals_.begin());
  arrivals_.emplace(ext, arrival_us);
}

std::vector<TransportFeedback> TwccFeedbackGenerator::build() {
  std::vector<TransportFeedback> out;
  if (arrivals_.empty()) return out;
  int64_t seq = next_base_ ? *next_base_ : arrivals_.begin()->first;
  const int64_t last = arrivals_.rbegin()->first;
  if (last - seq >= kMaxStatusesPerBuild) seq = arrivals_.lower_bound(last - kMaxStatusesPerBuild + 1)->first;

  while (seq <= last) {
    // The first status of a message is the first received packet at or after `seq`: the
    // reference time comes from it.
    auto first = arrivals_.lower_bound(seq);
    TransportFeedback fb;
    fb.sender_ssrc = sender_ssrc_;
    fb.media_ssrc = media_ssrc_;
    fb.base_sequence = uint16_t(seq);
    fb.feedback_count = feedback_count_++;
    const int64_t reference_ticks = floor_div(first->second, kTwccReferenceTickUs);
    // 24 bits on the wire; the receiver of the feedback unwraps it.
    const uint32_t wrapped = uint32_t(reference_ticks) & 0xffffff;
    fb.reference_time_64ms = (wrapped & 0x800000) ? int32_t(wrapped | 0xff000000u) : int32_t(wrapped);
    int64_t clock_us = reference_ticks * kTwccReferenceTickUs;

    while (seq <= last && fb.packets.size() < kMaxStatuses) {
      auto it = arrivals_.find(seq);
      if (it == arrivals_.end()) {
        fb.packets.push_back({uint16_t(seq), false, 0});
        ++seq;
        continue;
      }
      // Rounded to whole ticks, and the running clock advanced by what was written, so rounding
      // never accumulates.
      const int64_t diff = it->second - clock_us;
      const int64_t ticks = floor_div(diff + kTwccDeltaTickUs / 2, kTwccDeltaTickUs);
      if ((ticks < -0x8000 || ticks > 0x7fff) && !fb.packets.empty()) break;  // next message
      const int64_t clamped = ticks < -0x8000 ? -0x8000 : ticks > 0x7fff ? 0x7fff : ticks;
      clock_us += clamped * kTwccDeltaTickUs;
      fb.packets.push_back({uint16_t(seq), true, clamped * kTwccDeltaTickUs});
      ++seq;
    }
    out.push_back(std::move(fb));
  }
  next_base_ = seq;
  arrivals_.erase(arrivals_.begin(), arrivals_.lower_bound(seq));
  return out;
}

}  // namespace molvex_platform::webrtc::rtp
