/*
 * Builds RTCP feedback packets as byte vectors: generic NACK for a list of sequence numbers and
 * PLI for a key frame. send_feedback maps the video thread's Nack and KeyframeRequest events to
 * one such packet and hands it to the sink, returning whether anything was sent.
 */
#include "viewer/rtcp_feedback.hpp"

#include <cstring>

#include "platform/webrtc/rtp/rtcp_packet.hpp"

namespace molvex_viewer {

namespace rtp = molvex_platform::webrtc::rtp;

namespace {
std::vector<std::uint8_t> to_bytes(const rtp::Bytes& bytes) {
  std::vector<std::uint8_t> out(bytes.size());
  // memcpy with a possibly null data pointer is avoided for empty input.
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}
}  // namespace

std::vector<std::uint8_t> nack_rtcp(std::uint32_t sender_ssrc, std::uint32_t media_ssrc,
                                    std::span<const std::uint16_t> sequences) {
  rtp::GenericNack nack{sender_ssrc, media_ssrc, {sequences.begin(), sequences.end()}};
  return to_bytes(rtp::serialize_rtcp(rtp::RtcpBatch{nack}));
}

std::vector<std::uint8_t> pli_rtcp(std::uint32_t sender_ssrc, std::uint32_t media_ssrc) {
  return to_bytes(rtp::serialize_rtcp(rtp::RtcpBatch{rtp::Pli{sender_ssrc, media_ssrc}}));
}

bool send_feedback(const VideoEvent& event, std::uint32_t sender_ssrc, std::uint32_t media_ssrc, const RtcpSink& sink) {
  // Nothing is sent while the media SSRC is still 0 or no send function is set.
  if (media_ssrc == 0 || !sink.send) return false;
  if (const auto* nack = std::get_if<Nack>(&event)) {
    // An empty list would make a NACK with nothing to ask for, so it is skipped.
    if (nack->sequences.empty()) return false;
    sink.send(nack_rtcp(sender_ssrc, media_ssrc, nack->sequences));
    return true;
  }
  if (std::holds_alternative<KeyframeRequest>(event)) {
    sink.send(pli_rtcp(sender_ssrc, media_ssrc));
    return true;
  }
  return false;
}

}  // namespace molvex_viewer
