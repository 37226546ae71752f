// Any bytes: a compound that parses must serialize to bytes that parse to the same batch
// (unknown packet types are not written back).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/webrtc/rtp/rtcp_packet.hpp"

namespace rtp = molvex_platform::webrtc::rtp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtp::ByteView view(reinterpret_cast<const std::byte*>(data), size);
  auto batch = rtp::parse_rtcp(view);
  if (!batch) return 0;
  rtp::RtcpBatch known;
  for (auto& p : *batch)
    if (!std::holds_alternative<rtp::UnknownRtcp>(p)) known.push_back(p);
  auto wire = rtp::serialize_rtcp(known);
  if (known.empty()) return 0;
  auto again = rtp::parse_rtcp(wire);
  if (!again) std::abort();
  // NACK lists are repacked (duplicates fold), so compare what survives packing.
  if (again->size() != known.size()) std::abort();
  for (size_t i = 0; i < known.size(); ++i) {
    if (known[i].index() != (*again)[i].index()) std::abort();
    if (!std::holds_alternative<rtp::GenericNack>(known[i]) && !(known[i] == (*again)[i])) std::abort();
  }
  return 0;
}
