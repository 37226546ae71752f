#pragma once
// FlexFEC-03 receiver: keeps recent media packets and repair packets of one stream, and rebuilds
// a lost media packet once a repair packet protects it and every other packet that repair covers
// has arrived. Recovered packets come back under the media SSRC; repair packets never reach the
// reader. Not thread-safe: the network thread owns it.
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "platform/webrtc/rtp/flexfec_header.hpp"
#include "platform/webrtc/rtp/rtp_packet.hpp"
#include "platform/webrtc/rtp/sequence_unwrapper.hpp"

namespace molvex_platform::webrtc::rtp {

class FlexfecDecoder {
 public:
  FlexfecDecoder(uint32_t media_ssrc, uint32_t fec_ssrc);

  // A packet of either SSRC after SRTP (others are ignored). Returns the media packets this
  // made recoverable, oldest first.
  std::vector<RtpPacket> on_packet(ByteView wire);
  uint64_t recovered() const { return recovered_; }

 private:
  struct Repair {
    FlexfecHeader header;
    int64_t base = 0;
    Bytes payload;  // after the FlexFEC header
  };
  void store_media(int64_t seq, ByteView wire);
  std::vector<RtpPacket> recover();
  std::optional<Bytes> rebuild(const Repair& repair, int64_t missing) const;

  uint32_t media_ssrc_, fec_ssrc_;
  SequenceUnwrapper unwrapper_;
  std::map<int64_t, Bytes> media_;
  std::deque<Repair> repairs_;
  uint64_t recovered_ = 0;
};

}  // namespace molvex_platform::webrtc::rtp
