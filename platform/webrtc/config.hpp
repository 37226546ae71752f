#pragma once
// What a peer connection is built from: ICE servers, where to gather, and a packet hook for tests.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/webrtc/sdp/features.hpp"

namespace molvex_platform::webrtc {

// One STUN or TURN entry: urls like "stun:host[:port]" or "turn:host[:port][?transport=udp]".
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

enum class PacketDirection { send, receive };

// What the hook decides for one datagram. A delayed packet is handed on after delay_ms; later
// packets with a shorter delay overtake it, which is how tests reorder.
struct PacketVerdict {
  bool drop = false;
  std::uint32_t delay_ms = 0;
};

// Called for every datagram the ICE transport sends or receives (libnice's own STUN excluded: it
// handles that inside). Our consent checks and their answers pass it too, where a drop loses them
// and a delay is not applied. The kernel has no netem, so tests inject loss, delay and reordering
// here. Called on the network thread for received packets and on the sending thread for sent ones;
// must not block.
using PacketHook = std::function<PacketVerdict(PacketDirection, std::span<const std::uint8_t>)>;

// The one media-engine setting the host session and the native viewer both change from the common
// default (65536): the largest data-channel message each end accepts and announces in its
// description (a=max-message-size). Both ends use this constant; the SCTP layer enforces it.
inline constexpr std::uint32_t kSessionMaxMessageSize = sdp::kMaxMessageSize;

// The media this side offers or accepts: codecs in preference order (matched by name, clock rate
// and fmtp, never by payload number) and the feedback and FEC features.
struct MediaConfig {
  std::vector<sdp::CodecSpec> video_codecs;
  sdp::VideoFeatures video_features;
  bool receive_video = false;  // a viewer receives; the host only sends
  bool data_channel = true;
};

struct Configuration {
  std::vector<IceServer> ice_servers;
  // Restricts gathering to these local IPv4 addresses; empty gathers on every interface.
  std::vector<std::string> local_addresses;
  // Every path goes through a TURN relay (tests of the relay path).
  bool force_relay = false;
  PacketHook packet_hook;
  MediaConfig media;
};

}  // namespace molvex_platform::webrtc
