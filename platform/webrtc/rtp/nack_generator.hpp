#pragma once
// Receive-side loss tracking for generic NACKs: remembers the gaps in one SSRC's sequence numbers
// and says which to ask for again, spaced by the round-trip time so a resend already on its way is
// not requested twice.
#include <cstdint>
#include <map>
#include <vector>

#include "platform/webrtc/rtp/sequence_unwrapper.hpp"

namespace molvex_platform::webrtc::rtp {

struct NackGeneratorConfig {
  // Past this many missing packets a key frame is cheaper than resends (libwebrtc's NACK module
  // gives up at 1000 as well).
  size_t max_missing = 1000;
  // Losses further behind the newest packet than this are forgotten: the sender's history
  // (1024 packets) no longer holds them.
  int64_t max_age_packets = 1000;
  unsigned max_retries = 10;
  int64_t default_rtt_ms = 100;  // until a round-trip time is known
};

class NackGenerator {
 public:
  explicit NackGenerator(NackGeneratorConfig config = {});

  // Every packet of the SSRC, recovered and resent ones included.
  void on_packet(uint16_t sequence_number);
  // The sequence numbers to NACK now, oldest first; each is asked for at most once per RTT and
  // dropped after max_retries.
  std::vector<uint16_t> due(int64_t now_us);
  void set_rtt_ms(int64_t rtt_ms) { rtt_ms_ = rtt_ms > 0 ? rtt_ms : config_.default_rtt_ms; }
  // True once after losses overflowed the list: the caller should send a PLI.
  bool take_keyframe_needed();
  size_t missing() const { return missing_.size(); }

 private:
  struct Entry {
    unsigned retries = 0;
    int64_t last_sent_us = 0;
    bool sent = false;
  };
  NackGeneratorConfig config_;
  SequenceUnwrapper unwrapper_;
  std::optional<int64_t> newest_;
  std::map<int64_t, Entry> missing_;
  int64_t rtt_ms_;
  bool keyframe_needed_ = false;
};

}  // namespace molvex_platform::webrtc::rtp
