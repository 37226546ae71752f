// Any bytes: a packet that parses must serialize to bytes that parse to the same header, payload
// and extensions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/webrtc/rtp/rtp_packet.hpp"

namespace rtp = molvex_platform::webrtc::rtp;

// Only input the parser accepts is held to the round trip; anything it refuses ends the run
// without a check.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtp::ByteView view(reinterpret_cast<const std::byte*>(data), size);
  auto p = rtp::parse_rtp(view);
  if (!p) return 0;
  auto wire = rtp::serialize_rtp(*p);
  if (!wire) std::abort();
  auto q = rtp::parse_rtp(*wire);
  if (!q) std::abort();
  // Fields are compared rather than wire bytes, so a packet whose serialized form differs from the
  // input still passes when these fields match.
  if (q->sequence_number != p->sequence_number || q->timestamp != p->timestamp || q->ssrc != p->ssrc ||
      q->marker != p->marker || q->payload_type != p->payload_type || q->csrcs != p->csrcs ||
      q->payload != p->payload || q->padding_size != p->padding_size || q->extensions.size() != p->extensions.size())
    std::abort();
  // Extensions must come back in the same order, compared by id and data.
  for (size_t i = 0; i < p->extensions.size(); ++i)
    if (q->extensions[i].id != p->extensions[i].id || q->extensions[i].data != p->extensions[i].data) std::abort();
  return 0;
}
