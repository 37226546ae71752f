#pragma once
// The last sent packets of one SSRC, kept so generic NACKs (RFC 4585) can be answered with the
// same SSRC and sequence number (no RTX), and the stage that answers them.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/webrtc/rtp/clock.hpp"
#include "platform/webrtc/rtp/pacer.hpp"
#include "platform/webrtc/rtp/send_stage.hpp"

namespace molvex_platform::webrtc::rtp {

struct NackHistoryConfig {
  size_t capacity = 1024;  // about a second of 1080p at 8 Mbit/s
  // A packet older than this is not resent: its frame is long past the receiver's jitter
  // buffer, and resending it only delays newer packets.
  int64_t max_age_ms = 1000;
  // Chromium repeats a NACK until the packet arrives; a resend already on its way needs no second
  // copy within this interval, nor within one round trip once a receiver report tells it.
  int64_t min_resend_interval_ms = 5;
  // Resends are paid from a budget that every stored media packet tops up by this share of its
  // size, up to a burst; a receiver naming every packet again and again cannot turn the sender
  // into an amplifier, while ordinary loss is far below the share.
  double resend_share = 0.5;
  size_t resend_burst_bytes = 131072;
};

// A packet's size for the resend budget: payload, fixed header and extensions, roughly.
size_t packet_bytes(const RtpPacket& packet);

class NackHistory {
 public:
  explicit NackHistory(const Clock& clock, NackHistoryConfig config = {});

  void store(const RtpPacket& packet);
  // A copy of the packet to resend, or nothing: never sent, overwritten, too old, resent moments
  // ago, or refused by `may_send` (given the packet's size; the receiver asks again later).
  std::optional<RtpPacket> take_for_resend(uint16_t sequence_number,
                                           const std::function<bool(size_t)>& may_send = {});
  size_t size() const { return stored_; }
  // The latest round-trip time measured from a receiver report.
  void set_rtt_ms(double rtt_ms) { rtt_us_ = int64_t(rtt_ms * 1000.0); }
  const Clock& clock() const { return clock_; }

 private:
  struct Slot {
    bool used = false;
    RtpPacket packet;
    int64_t sent_us = 0;
    std::optional<int64_t> resent_us;
  };
  const Clock& clock_;
  NackHistoryConfig config_;
  std::vector<Slot> slots_;
  size_t stored_ = 0;
  int64_t rtt_us_ = 0;
  double budget_bytes_ = 0;
};

// Stores every packet of `ssrc` and answers NACKs for it by emitting stored copies; with a
// pacer, only those the stream's rate has room for.
class NackResponderStage final : public SendStage {
 public:
  NackResponderStage(uint32_t ssrc, const Clock& clock, NackHistoryConfig config = {},
                     std::shared_ptr<Pacer> pacer = nullptr);
  void on_rtp(RtpPacket& packet, const Emit& emit) override;
  void on_rtcp(const RtcpBatch& batch, const Emit& emit) override;
  uint64_t resent() const { return resent_; }
  uint64_t resent_bytes() const { return resent_bytes_; }

 private:
  uint32_t ssrc_;
  NackHistory history_;
  std::shared_ptr<Pacer> pacer_;
  uint64_t resent_ = 0;
  uint64_t resent_bytes_ = 0;
};

}  // namespace molvex_platform::webrtc::rtp
