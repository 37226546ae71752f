#pragma once
// Lets tests play a misbehaving peer: raw messages on any stream with any PPID, bypassing the
// channel layer's checks.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/webrtc/sctp/sctp_association.hpp"

namespace molvex_platform::webrtc {

struct SctpTestAccess {
  static void send_raw(SctpAssociation& association, std::uint16_t stream_id, std::uint32_t ppid,
                       std::vector<std::byte> payload);
};

}  // namespace molvex_platform::webrtc
