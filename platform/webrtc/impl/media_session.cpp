#include "platform/webrtc/impl/media_session.hpp"

#include <openssl/rand.h>

#include <cstring>

#include "core/base/clock.hpp"

namespace molvex_platform::webrtc {
namespace {

constexpr std::uint32_t kReportIntervalMs = 1000;

rtp::ByteView as_bytes(Bytes b) { return {reinterpret_cast<const std::byte*>(b.data()), b.size()}; }

}  // namespace

MediaSession::MediaSession(NetworkThread& thread, ConnectionStats& stats, MediaSessionHooks hooks)
    : thread_(thread), stats_(stats), hooks_(std::move(hooks)) {}

MediaSession::~MediaSession() { report_timer_.cancel(); }

void MediaSession::configure(const sdp::NegotiatedVideo& video, std::string cname,
                             std::shared_ptr<LocalVideoTrack> local, std::shared_ptr<RemoteVideoTrack> remote) {
  video_ = video;
  cname_ = std::move(cname);
  local_ = std::move(local);
  remote_ = std::move(remote);
  report_ssrc_ = local_ ? local_->ssrc() : 0;
  while (report_ssrc_ == 0) RAND_bytes(reinterpret_cast<unsigned char*>(&report_ssrc_), sizeof report_ssrc_);
  if (cname_.empty()) cname_ = "molvex";
  thread_.schedule(report_timer_, kReportIntervalMs, [this] { report_tick(); });
}

void MediaSession::stop() {
  report_timer_.cancel();
  video_.reset();
}

void MediaSession::on_send(const rtp::RtpPacket& packet, std::uint64_t now_ms) {
  std::lock_guard lock(send_mutex_);
  if (send_.any && packet.ssrc != send_.ssrc) return;  // FEC or other streams: not this SR
  send_.any = true;
  send_.ssrc = packet.ssrc;
  ++send_.packets;
  send_.octets += static_cast<std::uint32_t>(packet.payload.size());
  send_.last_rtp_timestamp = packet.timestamp;
  send_.last_send_ms = now_ms;
}

void MediaSession::on_receive_rtp(Bytes packet) {
  auto parsed = rtp::parse_rtp(as_bytes(packet));
  if (!parsed) return;
  std::uint64_t now = molvex_core::now_ms();
  stats_.count_received(parsed->ssrc, parsed->payload.size(), now);
  if (!video_) return;
  bool fec = video_->fec_payload_type && parsed->payload_type == *video_->fec_payload_type;
  if (!fec && parsed->payload_type != video_->codec.payload_type) return;  // not negotiated: dropped
  if (fec) return;  // FEC recovery comes with the FlexFEC receiver; repair packets never reach the track
  auto it = sources_.try_emplace(parsed->ssrc, video_->codec.clock_rate).first;
  it->second.on_packet(parsed->sequence_number, parsed->timestamp, now);
  stats_.set_inbound_extra(parsed->ssrc, {it->second.cumulative_lost(), it->second.jitter()});
  if (!remote_) return;
  RtpPacketIn in;
  in.ssrc = parsed->ssrc;
  in.seq = parsed->sequence_number;
  in.timestamp = parsed->timestamp;
  in.marker = parsed->marker;
  in.payload_type = parsed->payload_type;
  // Padding-only packets (bandwidth probes) are kept with an empty payload: their sequence numbers
  // close gaps the reader would otherwise ask to have resent.
  in.payload.resize(parsed->payload.size());
  if (!in.payload.empty()) std::memcpy(in.payload.data(), parsed->payload.data(), parsed->payload.size());
  remote_->queue().push(std::move(in));
}

void MediaSession::on_receive_rtcp(Bytes packet) {
  auto batch = rtp::parse_rtcp(as_bytes(packet));
  if (!batch) return;
  std::uint64_t now = molvex_core::now_ms();
  std::uint32_t our_ssrc = 0;
  {
    std::lock_guard lock(send_mutex_);
    our_ssrc = send_.ssrc;
  }
  auto read_blocks = [&](const std::vector<rtp::ReportBlock>& blocks) {
    for (const auto& b : blocks) {
      if (our_ssrc == 0 || b.ssrc != our_ssrc) continue;
      RemoteInbound r;
      r.packets_lost = b.cumulative_lost;
      r.fraction_lost = b.fraction_lost / 256.0;
      r.jitter = b.jitter;
      if (b.last_sr != 0) {
        // RFC 3550 6.4.1: RTT = A - LSR - DLSR, in 1/65536 s.
        std::uint32_t a = ntp_middle(ntp_now());
        auto rtt = static_cast<std::int32_t>(a - b.last_sr - b.delay_since_last_sr);
        if (rtt >= 0) r.round_trip_time_s = rtt / 65536.0;
      }
      stats_.set_remote_inbound(b.ssrc, r);
    }
  };
  rtp::RtcpBatch requests;
  for (const auto& p : *batch) {
    if (const auto* sr = std::get_if<rtp::SenderReport>(&p)) {
      if (auto it = sources_.find(sr->ssrc); it != sources_.end()) it->second.on_sender_report(sr->ntp_time, now);
      read_blocks(sr->reports);
    } else if (const auto* rr = std::get_if<rtp::ReceiverReport>(&p)) {
      read_blocks(rr->reports);
    } else if (const auto* nack = std::get_if<rtp::GenericNack>(&p)) {
      if (hooks_.on_nack) hooks_.on_nack(*nack);
    } else if (rtp::is_keyframe_request(p)) {
      requests.push_back(p);
    }
  }
  // The sender's queue sees only key-frame requests, in their order; reports and NACKs are handled here.
  if (!requests.empty() && local_) local_->rtcp_queue().push(std::move(requests));
}

std::optional<rtp::Bytes> MediaSession::make_report(std::uint64_t now_ms) {
  if (!video_) return std::nullopt;
  std::vector<rtp::ReportBlock> blocks;
  for (auto& [ssrc, source] : sources_) {
    if (blocks.size() == 31) break;
    blocks.push_back(source.make_block(ssrc, now_ms));
  }
  rtp::RtcpBatch batch;
  SendState send;
  {
    std::lock_guard lock(send_mutex_);
    send = send_;
  }
  if (send.any) {
    rtp::SenderReport sr;
    sr.ssrc = send.ssrc;
    sr.ntp_time = ntp_now();
    // The RTP time of "now", extrapolated from the last packet sent, so the NTP/RTP pair agree.
    std::uint64_t since_ms = now_ms - send.last_send_ms;
    sr.rtp_timestamp = send.last_rtp_timestamp +
                       static_cast<std::uint32_t>(since_ms * video_->codec.clock_rate / 1000);
    sr.packet_count = send.packets;
    sr.octet_count = send.octets;
    sr.reports = std::move(blocks);
    batch.push_back(std::move(sr));
  } else {
    batch.push_back(rtp::ReceiverReport{report_ssrc_, std::move(blocks)});
  }
  batch.push_back(rtp::Sdes{{{send.any ? send.ssrc : report_ssrc_, cname_}}});
  return rtp::serialize_rtcp(batch);
}

void MediaSession::report_tick() {
  thread_.schedule(report_timer_, kReportIntervalMs, [this] { report_tick(); });
  auto report = make_report(molvex_core::now_ms());
  if (!report || !hooks_.send_rtcp) return;
  hooks_.send_rtcp(Bytes(reinterpret_cast<const std::uint8_t*>(report->data()), report->size()));
}

}  // namespace molvex_platform::webrtc
