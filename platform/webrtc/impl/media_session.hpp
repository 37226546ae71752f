#pragma once
// The RTP/RTCP side of a connection above SRTP, wired from the stages in rtp/: the send pipeline
// (NACK history, extension stamping, sender-report bookkeeping) for what the application writes;
// reception statistics and transport-cc feedback for what arrives; inbound RTCP parsed once and
// read by every handler (the pipeline's NACK responder, remote-inbound statistics, the key-frame
// request queue); and an RTCP report every second. Network thread, except send() (any thread).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/webrtc/impl/connection_stats.hpp"
#include "platform/webrtc/fec/flexfec_decoder.hpp"
#include "platform/webrtc/impl/network_thread.hpp"
#include "platform/webrtc/rtp/clock.hpp"
#include "platform/webrtc/rtp/receive_statistics.hpp"
#include "platform/webrtc/rtp/rtcp_packet.hpp"
#include "platform/webrtc/rtp/pacer.hpp"
#include "platform/webrtc/rtp/send_pipeline.hpp"
#include "platform/webrtc/rtp/sent_packet_log.hpp"
#include "platform/webrtc/rtp/twcc_feedback.hpp"
#include "platform/webrtc/sdp/features.hpp"
#include "platform/webrtc/track.hpp"

namespace molvex_platform::webrtc {

struct MediaSessionHooks {
  // Protects and sends one packet; an error when the transport is not up or closed.
  std::function<std::optional<RtcError>(Bytes)> send;
};

class MediaSession {
 public:
  MediaSession(NetworkThread& thread, ConnectionStats& stats, MediaSessionHooks hooks);
  ~MediaSession();

  // Once negotiation is done; builds the send pipeline (when we send) and starts the timers.
  // `fec`: our FlexFEC group sizes, used when FlexFEC was agreed.
  void configure(const sdp::NegotiatedVideo& video, std::string cname, std::optional<sdp::FecParams> fec,
                 std::shared_ptr<LocalVideoTrack> local, std::shared_ptr<RemoteVideoTrack> remote);
  void stop();

  // Any thread: one RTP packet from the application, through the send pipeline to the wire.
  std::optional<RtcError> send(Bytes packet);
  // Any thread: nothing more is sent through the pipeline, new or resent; returns once a resend
  // in progress is done.
  void halt_sending();
  void on_receive_rtp(Bytes packet);
  void on_receive_rtcp(Bytes packet);

 private:
  void deliver(const rtp::RtpPacket& packet, std::int64_t now_us);
  void report_tick();
  void feedback_tick();
  std::optional<RtcError> send_rtcp(const rtp::RtcpBatch& batch);

  NetworkThread& thread_;
  ConnectionStats& stats_;
  MediaSessionHooks hooks_;
  rtp::SystemClock clock_;
  std::optional<sdp::NegotiatedVideo> video_;
  std::string cname_;
  std::uint32_t report_ssrc_ = 0;  // our media SSRC, or a random one when we only receive
  std::shared_ptr<LocalVideoTrack> local_;
  std::shared_ptr<RemoteVideoTrack> remote_;
  std::map<std::uint32_t, rtp::ReceiveStatistics> sources_;
  std::unique_ptr<rtp::TwccFeedbackGenerator> twcc_;
  // FlexFEC receiver, made once both SSRCs are known (from a=ssrc lines or the first packets).
  std::unique_ptr<FlexfecDecoder> fec_decoder_;
  std::uint32_t remote_media_ssrc_ = 0, remote_fec_ssrc_ = 0;
  Timer report_timer_;
  Timer feedback_timer_;

  // The pipeline is fed by application threads and, for NACK resends, by the network thread.
  // Lock order: pipeline_mutex_, then the transport's own lock inside hooks_.send.
  std::mutex pipeline_mutex_;
  std::unique_ptr<rtp::SendPipeline> pipeline_;
  std::uint32_t send_ssrc_ = 0, send_fec_ssrc_ = 0;
  std::optional<std::uint8_t> send_twcc_ext_;
  std::shared_ptr<rtp::Pacer> pacer_;  // every packet that leaves is paid from it
  rtp::SentPacketLog sent_log_;              // for the receiver's transport-wide feedback
  std::optional<RtcError> sink_error_;  // the last packet's send result, read under the lock
  bool halted_ = false;                 // under the lock
};

}  // namespace molvex_platform::webrtc
