#pragma once
// Which protocol a datagram on the one BUNDLE transport belongs to, by its first byte (RFC 7983):
//
//                  +----------------+
//                  |        [0..3] -+--> STUN (answered inside libnice; anything left is dropped)
//                  |      [16..19] -+--> ZRTP (dropped)
//      packet -->  |      [20..63] -+--> DTLS
//                  |      [64..79] -+--> TURN channel (libnice's; dropped)
//                  |    [128..191] -+--> RTP/RTCP: RTCP when the second byte is 192..223 (RFC 5761)
//                  +----------------+
#include "platform/webrtc/impl/transport.hpp"

namespace molvex_platform::webrtc {

enum class PacketClass { stun, dtls, rtp, rtcp, unknown };

PacketClass classify_packet(Bytes packet);

}  // namespace molvex_platform::webrtc
