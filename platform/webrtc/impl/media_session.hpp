#pragma once
// The RTP/RTCP side of a connection above SRTP: counts what is sent for sender reports, feeds
// received packets to the remote track and to per-source reception statistics, parses inbound RTCP
// once and hands the batch to every reader (remote-inbound statistics, the key-frame request queue,
// the NACK responder), and sends a report every second. Network thread, except on_send().
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/webrtc/impl/connection_stats.hpp"
#include "platform/webrtc/impl/network_thread.hpp"
#include "platform/webrtc/impl/receive_statistics.hpp"
#include "platform/webrtc/rtp/rtcp_packet.hpp"
#include "platform/webrtc/rtp/rtp_packet.hpp"
#include "platform/webrtc/sdp/features.hpp"
#include "platform/webrtc/track.hpp"

namespace molvex_platform::webrtc {

struct MediaSessionHooks {
  std::function<std::optional<RtcError>(Bytes)> send_rtcp;  // protected and sent by SRTP
  std::function<void(const rtp::GenericNack&)> on_nack;     // the NACK responder, when there is one
};

class MediaSession {
 public:
  MediaSession(NetworkThread& thread, ConnectionStats& stats, MediaSessionHooks hooks);
  ~MediaSession();

  // Once negotiation is done; starts the report timer. Network thread.
  void configure(const sdp::NegotiatedVideo& video, std::string cname, std::shared_ptr<LocalVideoTrack> local,
                 std::shared_ptr<RemoteVideoTrack> remote);
  void stop();

  // Any thread: one RTP packet the application is sending (already validated).
  void on_send(const rtp::RtpPacket& packet, std::uint64_t now_ms);
  void on_receive_rtp(Bytes packet);
  void on_receive_rtcp(Bytes packet);
  // Builds this second's report (SR or RR, then SDES); exposed for tests.
  std::optional<rtp::Bytes> make_report(std::uint64_t now_ms);

 private:
  void report_tick();

  NetworkThread& thread_;
  ConnectionStats& stats_;
  MediaSessionHooks hooks_;
  std::optional<sdp::NegotiatedVideo> video_;
  std::string cname_;
  std::uint32_t report_ssrc_ = 0;  // our media SSRC, or a random one when we only receive
  std::shared_ptr<LocalVideoTrack> local_;
  std::shared_ptr<RemoteVideoTrack> remote_;
  std::map<std::uint32_t, ReceiveStatistics> sources_;
  Timer report_timer_;

  struct SendState {
    std::uint32_t ssrc = 0;
    std::uint32_t packets = 0, octets = 0;
    std::uint32_t last_rtp_timestamp = 0;
    std::uint64_t last_send_ms = 0;
    bool any = false;
  };
  std::mutex send_mutex_;
  SendState send_;
};

}  // namespace molvex_platform::webrtc
