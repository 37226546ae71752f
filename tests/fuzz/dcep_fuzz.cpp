// DCEP messages come straight from the peer. Whatever parses must write back to bytes that parse
// to the same message.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/webrtc/sctp/dcep.hpp"

using namespace molvex_platform::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = std::as_bytes(std::span(data, size));
  auto message = parse_dcep(bytes);
  if (!message) return 0;
  auto again = parse_dcep(write_dcep(*message));
  if (!again || again->index() != message->index()) __builtin_trap();
  if (auto* open = std::get_if<DcepOpen>(&*message)) {
    const auto& back = std::get<DcepOpen>(*again);
    if (back.label != open->label || back.protocol != open->protocol || back.channel_type != open->channel_type ||
        back.priority != open->priority || back.reliability != open->reliability)
      __builtin_trap();
    (void)init_from_dcep(*open);
  }
  return 0;
}
