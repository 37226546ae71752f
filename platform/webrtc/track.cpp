/*
 * Passes a local video track's writes and halt to its owning connection, held weakly. Once that
 * connection is gone, writes fail and halt does nothing. RTCP reads come from the track's own
 * queue.
 */
#include "platform/webrtc/track.hpp"

#include "platform/webrtc/impl/peer_connection_impl.hpp"

namespace molvex_platform::webrtc {

LocalVideoTrack::LocalVideoTrack(std::weak_ptr<PeerConnectionImpl> owner, std::uint32_t ssrc)
    : owner_(std::move(owner)), ssrc_(ssrc) {}

std::optional<RtcError> LocalVideoTrack::write_rtp(std::span<const std::uint8_t> packet) {
  auto owner = owner_.lock();
  if (!owner) return RtcError{"the connection is closed"};
  return owner->send_rtp(packet);
}

void LocalVideoTrack::halt() {
  if (auto owner = owner_.lock()) owner->halt_rtp();
}

RtcpRead LocalVideoTrack::read_rtcp(std::chrono::milliseconds wait) { return rtcp_.pop(wait); }

}  // namespace molvex_platform::webrtc
