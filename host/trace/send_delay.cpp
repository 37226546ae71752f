/*
 * Collects each sent frame's capture-to-encode and encode-to-send delays in milliseconds; once a
 * period has passed since the batch's first frame, take_due condenses them into a summary and
 * starts afresh.
 */
#include "host/trace/send_delay.hpp"

#include <algorithm>
#include <cmath>

namespace molvex_host {
namespace {

double ms(molvex_media::MonoTime from, molvex_media::MonoTime to) {
  // A `to` before `from` counts as zero.
  return std::max(0.0, std::chrono::duration<double, std::milli>(to - from).count());
}

// Nearest rank; sorts the values.
double percentile(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  // Nearest rank: with 20 values and p=95, rank is ceil(19)=19, the 19th smallest; the clamp maps
  // p=0 to rank 1.
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

}  // namespace

void SendDelay::add(molvex_media::MonoTime captured, molvex_media::MonoTime encoded, molvex_media::MonoTime sent,
                    bool key, double paced_ms) {
  if (!since_) since_ = sent;
  encode_ms_.push_back(ms(captured, encoded));
  send_ms_.push_back(ms(encoded, sent));
  paced_max_ms_ = std::max(paced_max_ms_, paced_ms);
  if (key) ++key_frames_;
}

std::optional<SendDelaySummary> SendDelay::take_due(molvex_media::MonoTime now) {
  // since_ is set by the first add after a reset, so the period counts from that frame, not from
  // the last summary.
  if (!since_ || encode_ms_.empty() || now - *since_ < period_) return std::nullopt;
  SendDelaySummary s;
  s.frames = encode_ms_.size();
  s.encode_median_ms = percentile(encode_ms_, 50);
  s.encode_p95_ms = percentile(encode_ms_, 95);
  s.send_median_ms = percentile(send_ms_, 50);
  s.send_p95_ms = percentile(send_ms_, 95);
  s.send_max_ms = send_ms_.back();  // sorted by the percentile
  s.paced_max_ms = paced_max_ms_;
  s.key_frames = key_frames_;
  encode_ms_.clear();
  send_ms_.clear();
  paced_max_ms_ = 0;
  key_frames_ = 0;
  since_.reset();
  return s;
}

}  // namespace molvex_host
