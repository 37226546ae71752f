/*
 * Tracks missing sequence numbers on an unwrapped 64-bit scale. on_packet records the gaps above
 * the newest number and clears late arrivals, due hands out the holes whose retry spacing has
 * passed, and take_keyframe_needed reports an overflow once.
 */
#include "platform/webrtc/rtp/nack_generator.hpp"

namespace molvex_platform::webrtc::rtp {

NackGenerator::NackGenerator(NackGeneratorConfig config) : config_(config), rtt_ms_(config.default_rtt_ms) {}

void NackGenerator::on_packet(uint16_t seq) {
  const int64_t ext = unwrapper_.unwrap(seq);
  if (!newest_) {
    newest_ = ext;
    return;
  }
  // A number at or below the newest fills a recorded hole if there is one; a duplicate changes
  // nothing.
  if (ext <= *newest_) {
    missing_.erase(ext);  // late, resent or recovered
    return;
  }
  const int64_t gap = ext - *newest_ - 1;
  if (gap > 0) {
    // Example: with 990 already missing, a gap of 20 exceeds 1000, so the whole list is dropped
    // and a key frame is flagged instead.
    if (gap + int64_t(missing_.size()) > int64_t(config_.max_missing)) {
      missing_.clear();
      keyframe_needed_ = true;
    } else {
      for (int64_t s = *newest_ + 1; s < ext; ++s) missing_.emplace(s, Entry{});
    }
  }
  // After newest advances, holes more than max_age_packets behind it are pruned from the oldest
  // end; with 1000, a hole at 5 goes once newest passes 1005.
  newest_ = ext;
  while (!missing_.empty() && missing_.begin()->first < *newest_ - config_.max_age_packets) missing_.erase(missing_.begin());
}

std::vector<uint16_t> NackGenerator::due(int64_t now_us) {
  std::vector<uint16_t> out;
  for (auto it = missing_.begin(); it != missing_.end();) {
    Entry& e = it->second;
    // Already requested less than one RTT ago, so skip; rtt_ms_ is scaled to microseconds.
    if (e.sent && now_us - e.last_sent_us < rtt_ms_ * 1000) {
      ++it;
      continue;
    }
    // The limit is checked before counting, so with max_retries 10 a number is NACKed ten times
    // and removed on the eleventh pass.
    if (e.retries >= config_.max_retries) {
      it = missing_.erase(it);
      continue;
    }
    ++e.retries;
    e.sent = true;
    e.last_sent_us = now_us;
    out.push_back(uint16_t(it->first));
    ++it;
  }
  return out;
}

bool NackGenerator::take_keyframe_needed() {
  const bool needed = keyframe_needed_;
  keyframe_needed_ = false;
  return needed;
}

}  // namespace molvex_platform::webrtc::rtp
