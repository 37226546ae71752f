#pragma once
// Plain counters kept by the media paths, and the report built from them and the transports'
// state. Counters are updated from the network thread (inbound) and from application threads
// (outbound), so they sit behind one mutex; the report is built on the network thread.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/webrtc/impl/dtls_transport.hpp"
#include "platform/webrtc/impl/ice_transport.hpp"
#include "platform/webrtc/sdp/features.hpp"
#include "platform/webrtc/stats.hpp"

namespace molvex_platform::webrtc {

struct StreamCounters {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;  // payload bytes, as webrtc-stats counts them
  std::uint64_t last_packet_ms = 0;
};

// What the receiver reports from the other side told us about our stream.
struct RemoteInbound {
  std::int32_t packets_lost = 0;  // the sign-extended cumulative field
  double fraction_lost = 0;
  std::optional<double> round_trip_time_s;
  std::uint32_t jitter = 0;
};

struct InboundExtra {
  std::int64_t packets_lost = 0;
  double jitter_rtp = 0;  // RTP clock units
};

// The FlexFEC receiver's counts for one media stream.
struct InboundFec {
  std::uint64_t packets_received = 0;   // repair packets taken in
  std::uint64_t packets_discarded = 0;  // repair packets refused as malformed or unusable
  std::uint64_t packets_recovered = 0;  // media packets rebuilt from them
};

// Streams tracked per direction; packets under further SSRCs are not counted.
inline constexpr std::size_t kMaxTrackedSsrcs = 16;

class ConnectionStats {
 public:
  void count_sent(std::uint32_t ssrc, std::size_t payload_bytes, std::uint64_t now_ms);
  void count_received(std::uint32_t ssrc, std::size_t payload_bytes, std::uint64_t now_ms);
  void set_inbound_extra(std::uint32_t ssrc, InboundExtra extra);
  void set_remote_inbound(std::uint32_t ssrc, RemoteInbound report);
  void set_inbound_fec(std::uint32_t media_ssrc, InboundFec fec);

  struct Inputs {
    double timestamp_s = 0;
    IceState ice_state = IceState::new_;
    DtlsState dtls_state = DtlsState::new_;
    std::optional<IcePairInfo> pair;
    std::optional<IceSocketInfo> socket;
    std::uint64_t bytes_sent = 0, bytes_received = 0;
    std::uint64_t last_receive_ms = 0, last_send_ms = 0;  // monotonic
    std::uint64_t now_ms = 0;                            // monotonic, to turn the above into wall time
    std::optional<sdp::NegotiatedVideo> video;
  };
  StatsReport report(const Inputs& inputs) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, StreamCounters> sent_, received_;
  std::map<std::uint32_t, InboundExtra> inbound_extra_;
  std::map<std::uint32_t, InboundFec> inbound_fec_;
  std::map<std::uint32_t, RemoteInbound> remote_inbound_;
};

}  // namespace molvex_platform::webrtc
