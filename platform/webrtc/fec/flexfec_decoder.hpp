#pragma once
// The receiving half: keeps the recent media packets and the repair packets that still miss more
// than one of theirs; whenever a repair misses exactly one, that packet is rebuilt and handed back
// for insertion under the media SSRC. Repair packets themselves never come out.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "platform/webrtc/fec/flexfec.hpp"

namespace molvex_platform::webrtc {

struct FlexfecDecoderCounters {
  std::uint64_t recovered = 0;
  std::uint64_t repair_packets = 0;      // packets on the FEC SSRC, malformed ones too
  std::uint64_t malformed_dropped = 0;   // repair packets refused (bad header, wrong SSRC, bad result)
};

class FlexfecDecoder {
 public:
  // Media packets remembered for recovery; repairs older than this window are dropped.
  static constexpr std::size_t kMediaWindow = 4 * kFlexfecMaxMediaPackets;
  static constexpr std::size_t kMaxPendingRepairs = 2 * kFlexfecMaxMediaPackets;

  explicit FlexfecDecoder(FlexfecStream stream) : stream_(std::move(stream)) {}

  // Every received packet of the media SSRC and of the FEC SSRC (after SRTP); others are ignored.
  // Returns the media packets it made recoverable, as whole RTP packets.
  std::vector<std::vector<std::byte>> receive(std::span<const std::byte> rtp_packet);
  // True when this media sequence number was rebuilt earlier: the original arriving late is a
  // duplicate for the reader.
  bool was_recovered(std::uint16_t sequence_number) const;
  const FlexfecDecoderCounters& counters() const { return counters_; }

 private:
  struct Media {
    std::vector<std::byte> bytes;  // mutable extensions zeroed
    bool recovered = false;
  };
  struct Repair {
    FlexfecHeader header;
    std::vector<std::byte> payload;
    std::vector<std::int64_t> protects;
  };

  // Media packets move the newest sequence number; a repair's base never does, so a stray one
  // cannot push the window past the media still waiting for it.
  std::int64_t unwrap(std::uint16_t sequence_number, bool advance);
  void on_media(std::span<const std::byte> packet, std::uint16_t sequence_number);
  void on_repair(std::span<const std::byte> packet, std::size_t header_bytes, std::size_t padding_bytes);
  void recover_all(std::vector<std::vector<std::byte>>& out);
  std::optional<std::vector<std::byte>> rebuild(const Repair& repair, std::int64_t missing) const;
  void trim();

  FlexfecStream stream_;
  FlexfecDecoderCounters counters_;
  std::optional<std::int64_t> newest_;
  std::map<std::int64_t, Media> media_;
  std::list<Repair> repairs_;
};

}  // namespace molvex_platform::webrtc
