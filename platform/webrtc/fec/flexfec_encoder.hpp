#pragma once
// The sending half: after every N protected media packets, M repair packets on the FEC SSRC. Repair
// j covers the group's packets i with i % M == j, so any loss of one packet per repair, and every
// burst of up to M packets, is recovered.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/webrtc/fec/flexfec.hpp"

namespace molvex_platform::webrtc {

struct FlexfecEncoderConfig {
  FlexfecStream stream;
  std::uint32_t media_packets = 5;   // N
  std::uint32_t repair_packets = 2;  // M
  std::uint16_t first_sequence_number = 0;  // of the FEC stream; draw it at random
};

class FlexfecEncoder {
 public:
  // None unless 1 <= N <= 48 and 1 <= M <= N.
  static std::optional<FlexfecEncoder> create(FlexfecEncoderConfig config);

  // One media packet as it goes out (after extension stamping, before SRTP). Returns the repair
  // packets to send after it: M when it completes a group, else none. Packets of another SSRC,
  // ones that do not parse and ones above 1500 bytes are not protected. The repair packets carry
  // no header extensions; the send pipeline stamps them like any other packet.
  std::vector<std::vector<std::byte>> protect(std::span<const std::byte> rtp_packet);
  // Repair for a group that is only partly filled (a frame or the stream is ending): as many repair
  // packets as its share of a full group's, at least one.
  std::vector<std::vector<std::byte>> flush();
  // Groups of N media packets with M repair packets from the next group on; false (and nothing
  // changed) unless 1 <= N <= 48 and 1 <= M <= N. The repair stream's numbering goes on.
  bool set_protection(std::uint32_t media_packets, std::uint32_t repair_packets);
  std::uint32_t media_packets() const { return config_.media_packets; }
  std::uint32_t repair_packets() const { return config_.repair_packets; }

 private:
  explicit FlexfecEncoder(FlexfecEncoderConfig config) : config_(std::move(config)) {}
  // Repair `index` of `count`: it covers the group's packets i with i % count == index.
  std::vector<std::byte> make_repair(std::uint32_t index, std::uint32_t count) const;

  FlexfecEncoderConfig config_;
  std::uint16_t next_sequence_number_ = 0;
  std::uint16_t group_base_ = 0;
  std::vector<std::uint16_t> group_offsets_;
  std::vector<std::vector<std::byte>> group_;  // protected copies (mutable extensions zeroed)
  std::uint32_t last_timestamp_ = 0;
};

}  // namespace molvex_platform::webrtc
