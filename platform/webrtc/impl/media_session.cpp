/*
 * Carries one negotiated video stream's RTP and RTCP through the hooks' send function. configure()
 * builds the send pipeline, whose sink serializes, sends, counts, charges the pacer and logs
 * packets for transport-wide feedback; it also starts a one-second report timer and, when
 * receiving with transport-cc, a 100 ms feedback timer. Incoming RTP passes FlexFEC recovery and
 * per-SSRC statistics before reaching the remote track. Incoming RTCP feeds remote-inbound
 * statistics, the pipeline's handlers, congestion feedback to the local track and key-frame
 * requests to its queue. pipeline_mutex_ guards the pipeline, the halt flag and the sink's state,
 * which send() and the network thread's handlers share.
 */
#include "platform/webrtc/impl/media_session.hpp"

#include <openssl/rand.h>

#include <cstring>

#include "core/base/clock.hpp"
#include "platform/webrtc/rtp/keyframe_requests.hpp"
#include "platform/webrtc/rtp/stream_info.hpp"

namespace molvex_platform::webrtc {
namespace {

constexpr std::uint32_t kReportIntervalMs = 1000;
constexpr std::uint32_t kFeedbackIntervalMs = 100;  // transport-cc feedback, as Chromium sends it

// Both helpers are views over the same memory in the other byte type; nothing is copied.
rtp::ByteView as_bytes(Bytes b) { return {reinterpret_cast<const std::byte*>(b.data()), b.size()}; }
Bytes as_span(const rtp::Bytes& b) { return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()}; }

}  // namespace

MediaSession::MediaSession(NetworkThread& thread, ConnectionStats& stats, MediaSessionHooks hooks)
    : thread_(thread), stats_(stats), hooks_(std::move(hooks)) {}

// The scheduled lambdas capture this, so both timers are cancelled before the session goes.
MediaSession::~MediaSession() {
  report_timer_.cancel();
  feedback_timer_.cancel();
}

void MediaSession::configure(const sdp::NegotiatedVideo& video, std::string cname, std::optional<sdp::FecParams> fec,
                             std::shared_ptr<LocalVideoTrack> local, std::shared_ptr<RemoteVideoTrack> remote) {
  video_ = video;
  // An empty cname falls back to a fixed name, so SDES always has one.
  cname_ = cname.empty() ? "molvex" : std::move(cname);
  local_ = std::move(local);
  remote_ = std::move(remote);
  // Reports come from the sending SSRC; without one a random SSRC is drawn, and drawn again while
  // it is zero, since zero stands for "none" here (as in read_blocks).
  report_ssrc_ = video.send ? video.local_ssrc : 0;
  while (report_ssrc_ == 0) RAND_bytes(reinterpret_cast<unsigned char*>(&report_ssrc_), sizeof report_ssrc_);
  // The pipeline exists only when sending with a known SSRC; otherwise send() answers that the
  // transport is not connected.
  if (video.send && video.local_ssrc != 0) {
    // Runs under pipeline_mutex_: every packet that left is paid from the track's pacer and
    // logged for the receiver's transport-wide feedback.
    auto sink = [this](const rtp::RtpPacket& packet) {
      auto bytes = rtp::serialize_rtp(packet);
      // send() clears sink_error_ before handing a packet to the pipeline and returns whatever the
      // sink left in it.
      if (!bytes) {
        sink_error_ = RtcError{"the packet cannot be written"};
        return;
      }
      sink_error_ = hooks_.send(as_span(*bytes));
      if (sink_error_) return;
      stats_.count_sent(packet.ssrc, packet.payload.size(), molvex_core::now_ms());
      // A resend wins over everything; otherwise a packet on the negotiated FEC SSRC is repair,
      // and any other is media.
      const auto kind = packet.resend                                         ? rtp::SentKind::resend
                        : (send_fec_ssrc_ != 0 && packet.ssrc == send_fec_ssrc_) ? rtp::SentKind::repair
                                                                               : rtp::SentKind::media;
      // The pacer and the feedback log are charged the packet's size on the wire, not just its
      // payload.
      const std::size_t wire = rtp::wire_bytes(bytes->size());
      const std::int64_t now_us = clock_.now_us();
      if (pacer_) pacer_->charge(wire, kind, now_us);
      // Logged only when the transport-cc extension was agreed and the packet carries a transport
      // sequence number, since feedback can name only those.
      if (send_twcc_ext_ && packet.transport_sequence) sent_log_.on_sent(*packet.transport_sequence, now_us, wire, kind);
    };
    const auto info = rtp::stream_info_from(video, cname_, fec.value_or(sdp::FecParams{}));
    rtp::SendPipelineControls controls;
    if (local_) {
      controls.pacer = local_->pacer();
      controls.fec_switch = local_->fec_switch();
      controls.fec_frame_groups = true;
      // The track learns whether FEC was agreed: a nonzero FEC SSRC means it was.
      local_->set_fec_agreed(info.fec_ssrc != 0);
    }
    // The lock is taken only to publish the pipeline and the values its sink reads; the sink and
    // controls are built without it.
    std::lock_guard lock(pipeline_mutex_);
    pacer_ = controls.pacer;
    send_fec_ssrc_ = info.fec_ssrc;
    send_twcc_ext_ = info.twcc_ext;
    pipeline_ = rtp::build_send_pipeline(info, clock_, std::move(sink), nullptr, {}, std::move(controls));
    send_ssrc_ = video.local_ssrc;
  }
  remote_media_ssrc_ = video.remote_ssrc;
  remote_fec_ssrc_ = video.remote_fec_ssrc;
  // The feedback generator reports from report_ssrc_, which was made nonzero above.
  if (video.receive && video.transport_cc) twcc_ = std::make_unique<rtp::TwccFeedbackGenerator>(report_ssrc_);
  thread_.schedule(report_timer_, kReportIntervalMs, [this] { report_tick(); });
  if (twcc_) thread_.schedule(feedback_timer_, kFeedbackIntervalMs, [this] { feedback_tick(); });
}

void MediaSession::stop() {
  report_timer_.cancel();
  feedback_timer_.cancel();
  video_.reset();
  std::lock_guard lock(pipeline_mutex_);
  pipeline_.reset();
}

// Parsing happens outside the lock; then a halted sender, a missing pipeline and a foreign SSRC
// are refused, in that order.
std::optional<RtcError> MediaSession::send(Bytes packet) {
  auto parsed = rtp::parse_rtp(as_bytes(packet));
  if (!parsed) return RtcError{"not an RTP packet"};
  std::lock_guard lock(pipeline_mutex_);
  if (halted_) return RtcError{"the sender is halted"};
  if (!pipeline_) return RtcError{"the transport is not connected yet"};
  if (parsed->ssrc != send_ssrc_) return RtcError{"the packet's SSRC is not the track's"};
  sink_error_.reset();
  pipeline_->send(std::move(*parsed));
  return sink_error_;
}

void MediaSession::halt_sending() {
  std::lock_guard lock(pipeline_mutex_);
  halted_ = true;
}

void MediaSession::on_receive_rtp(Bytes packet) {
  auto parsed = rtp::parse_rtp(as_bytes(packet));
  if (!parsed || !video_) return;
  const std::int64_t now_us = clock_.now_us();
  stats_.count_received(parsed->ssrc, parsed->payload.size(), molvex_core::now_ms());
  // Arrival is logged for transport-cc before the payload-type check, so packets dropped below are
  // still reported to the sender.
  if (twcc_ && video_->twcc_ext) {
    if (const auto* ext = parsed->extension(*video_->twcc_ext); ext && ext->data.size() == 2) {
      // The extension is a 16-bit big-endian number: bytes 0x01 0x02 give 258. Extensions of any
      // other length are ignored.
      auto seq = static_cast<std::uint16_t>(std::to_integer<unsigned>(ext->data[0]) << 8 |
                                            std::to_integer<unsigned>(ext->data[1]));
      twcc_->on_packet(seq, now_us, parsed->ssrc);
    }
  }
  const bool fec = video_->fec_payload_type && parsed->payload_type == *video_->fec_payload_type;
  if (!fec && parsed->payload_type != video_->codec.payload_type) return;  // not negotiated: dropped
  if (video_->fec_payload_type && video_->receive) {
    // Without a=ssrc lines the first packets of each kind name the streams.
    if (fec && remote_fec_ssrc_ == 0) remote_fec_ssrc_ = parsed->ssrc;
    if (!fec && remote_media_ssrc_ == 0) remote_media_ssrc_ = parsed->ssrc;
    // The decoder is made once, when both SSRCs are known, from the SDP or learned from the first
    // packets.
    if (!fec_decoder_ && remote_fec_ssrc_ != 0 && remote_media_ssrc_ != 0) {
      FlexfecStream stream{*video_->fec_payload_type, remote_fec_ssrc_, remote_media_ssrc_, {}};
      // The sender rewrites transport-wide numbers after protecting; both sides zero them.
      if (video_->twcc_ext) stream.mutable_extension_ids.push_back(*video_->twcc_ext);
      fec_decoder_ = std::make_unique<FlexfecDecoder>(std::move(stream));
    }
  }
  std::vector<rtp::RtpPacket> recovered;
  // The late original (or a resend) of a packet FEC already rebuilt would reach the reader twice.
  bool duplicate = false;
  if (fec_decoder_) {
    // Only media packets on the media SSRC can be duplicates of what the decoder rebuilt.
    duplicate = !fec && parsed->ssrc == remote_media_ssrc_ && fec_decoder_->was_recovered(parsed->sequence_number);
    for (const auto& bytes : fec_decoder_->receive(as_bytes(packet)))
      if (auto rebuilt = rtp::parse_rtp(bytes)) recovered.push_back(std::move(*rebuilt));
    const auto& c = fec_decoder_->counters();
    // The FEC counters are republished after every packet the decoder sees.
    stats_.set_inbound_fec(remote_media_ssrc_, {c.repair_packets, c.malformed_dropped, c.recovered});
  }
  // Repair packets never reach the track; what they rebuild does, under the media SSRC.
  if (!fec && !duplicate) deliver(*parsed, now_us);
  // Rebuilt packets count as received and are delivered with the arrival time of the packet that
  // completed them.
  for (const auto& r : recovered) {
    stats_.count_received(r.ssrc, r.payload.size(), molvex_core::now_ms());
    deliver(r, now_us);
  }
}

void MediaSession::deliver(const rtp::RtpPacket& packet, std::int64_t now_us) {
  auto it = sources_.find(packet.ssrc);
  // At most kMaxTrackedSsrcs sources get reception statistics; packets from further SSRCs still
  // reach the track, without statistics.
  if (it == sources_.end() && sources_.size() < kMaxTrackedSsrcs) {
    it = sources_.try_emplace(packet.ssrc, packet.ssrc, video_->codec.clock_rate).first;
  }
  if (it != sources_.end()) {
    it->second.on_packet(packet.sequence_number, packet.timestamp, now_us, packet.payload.size());
    stats_.set_inbound_extra(packet.ssrc, {it->second.cumulative_lost(), static_cast<double>(it->second.jitter())});
  }
  if (!remote_) return;
  RtpPacketIn in;
  in.ssrc = packet.ssrc;
  in.seq = packet.sequence_number;
  in.timestamp = packet.timestamp;
  in.marker = packet.marker;
  in.payload_type = packet.payload_type;
  // Padding-only packets (bandwidth probes) are kept with an empty payload: their sequence numbers
  // close gaps the reader would otherwise ask to have resent.
  in.payload.resize(packet.payload.size());
  if (!in.payload.empty()) std::memcpy(in.payload.data(), packet.payload.data(), packet.payload.size());
  remote_->deliver(std::move(in));
}

void MediaSession::on_receive_rtcp(Bytes packet) {
  auto batch = rtp::parse_rtcp(as_bytes(packet));
  if (!batch || !video_) return;
  const std::int64_t now_us = clock_.now_us();
  const std::uint32_t our_ssrc = video_->send ? video_->local_ssrc : 0;
  auto read_blocks = [&](const std::vector<rtp::ReportBlock>& blocks) {
    for (const auto& b : blocks) {
      // Only blocks about our own sending SSRC count; when we do not send, our_ssrc is 0 and every
      // block is skipped.
      if (our_ssrc == 0 || b.ssrc != our_ssrc) continue;
      RemoteInbound r;
      r.packets_lost = b.cumulative_lost;
      // fraction_lost is an 8-bit fixed-point fraction: 64 becomes 0.25.
      r.fraction_lost = b.fraction_lost / 256.0;
      r.jitter = b.jitter;
      if (auto rtt = rtp::round_trip_ms(b, clock_.ntp_now())) r.round_trip_time_s = *rtt / 1000.0;
      stats_.set_remote_inbound(b.ssrc, r);
    }
  };
  for (const auto& p : *batch) {
    if (const auto* sr = std::get_if<rtp::SenderReport>(&p)) {
      // Sender reports update only sources already tracked; an unknown SSRC's report is not used
      // to create one.
      if (auto it = sources_.find(sr->ssrc); it != sources_.end()) it->second.on_sender_report(*sr, now_us);
      read_blocks(sr->reports);
    } else if (const auto* rr = std::get_if<rtp::ReceiverReport>(&p)) {
      read_blocks(rr->reports);
    }
  }
  // What the receiver's transport-wide feedback reports of our packets, for the sender's rate.
  std::vector<std::vector<rtp::PacketResult>> feedback;
  {
    // The NACK responder resends from here, on the network thread; a halted sender resends nothing.
    std::lock_guard lock(pipeline_mutex_);
    if (pipeline_ && !halted_) {
      pipeline_->on_rtcp(*batch);
      if (local_ && send_twcc_ext_) {
        for (const auto& p : *batch) {
          if (const auto* fb = std::get_if<rtp::TransportFeedback>(&p)) {
            auto results = sent_log_.on_feedback(*fb);
            if (!results.empty()) feedback.push_back(std::move(results));
          }
        }
      }
    }
  }
  // Feedback is collected under the lock and handed to the track only after the lock is released.
  for (const auto& results : feedback) local_->deliver_feedback(results, now_us);
  // The sender's queue sees only key-frame requests, in their order, after every other handler.
  if (local_) {
    auto requests = rtp::filter_keyframe_requests(*batch);
    if (!requests.empty()) local_->rtcp_queue().push(std::move(requests));
  }
}

std::optional<RtcError> MediaSession::send_rtcp(const rtp::RtcpBatch& batch) {
  auto bytes = rtp::serialize_rtcp(batch);
  return hooks_.send(as_span(bytes));
}

void MediaSession::report_tick() {
  // The timer is rescheduled first, so the early return below keeps it running until the session
  // stops.
  thread_.schedule(report_timer_, kReportIntervalMs, [this] { report_tick(); });
  if (!video_) return;
  const std::int64_t now_us = clock_.now_us();
  std::vector<rtp::ReportBlock> blocks;
  for (auto& [ssrc, source] : sources_) {
    // An RTCP receiver report carries at most 31 blocks, since its count field has five bits;
    // sources beyond that are left out of this round.
    if (blocks.size() == 31) break;
    if (auto block = source.make_block(now_us)) blocks.push_back(*block);
  }
  std::optional<rtp::RtcpBatch> report;
  {
    std::lock_guard lock(pipeline_mutex_);
    if (pipeline_ && pipeline_->sender_report) report = pipeline_->sender_report->make_report(cname_);
  }
  if (report) {
    // SR, then our reception blocks in an RR, then SDES: SDES stays last as RFC 3550 6.1 orders.
    if (!blocks.empty()) report->insert(report->begin() + 1, rtp::ReceiverReport{report_ssrc_, std::move(blocks)});
  } else {
    // Also before our first media packet: the reports keep the path from falling silent.
    report = rtp::RtcpBatch{rtp::ReceiverReport{report_ssrc_, std::move(blocks)},
                            rtp::Sdes{{rtp::SdesChunk{report_ssrc_, cname_}}}};
  }
  send_rtcp(*report);
}

void MediaSession::feedback_tick() {
  // Rescheduled before anything else, like report_tick, so the feedback keeps its 100 ms cadence.
  thread_.schedule(feedback_timer_, kFeedbackIntervalMs, [this] { feedback_tick(); });
  if (!twcc_) return;
  // Each feedback message the generator builds goes out in a batch of its own.
  for (auto& feedback : twcc_->build()) send_rtcp({feedback});
}

}  // namespace molvex_platform::webrtc
