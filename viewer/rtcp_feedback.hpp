#pragma once
// The viewer's feedback to the host: generic NACK (RFC 4585 6.2.1) for packets the assembler asks
// for again, PLI (RFC 4585 6.3.1) when it needs a key frame. The session's event loop turns the
// video thread's Nack and KeyframeRequest events into these and hands them to the peer connection.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "viewer/video_event.hpp"

namespace molvex_viewer {

// Where feedback goes: in the session, PeerConnection::async_write_rtcp (must not block).
struct RtcpSink {
  std::function<void(std::vector<std::uint8_t>)> send;
};

std::vector<std::uint8_t> nack_rtcp(std::uint32_t sender_ssrc, std::uint32_t media_ssrc,
                                    std::span<const std::uint16_t> sequences);
std::vector<std::uint8_t> pli_rtcp(std::uint32_t sender_ssrc, std::uint32_t media_ssrc);

// Nack and KeyframeRequest become one packet sent to `sink`; other events are not feedback (false).
// Nothing is sent before the media SSRC is known (0).
bool send_feedback(const VideoEvent& event, std::uint32_t sender_ssrc, std::uint32_t media_ssrc, const RtcpSink& sink);

}  // namespace molvex_viewer
