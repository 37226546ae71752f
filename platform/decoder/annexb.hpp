#pragma once
// Annex B (H.264 byte stream) helpers shared by the decoder and the viewer's parameter-set check.
#include <cstdint>
#include <span>
#include <vector>

namespace molvex_platform::decoder {

// The NAL units between start codes (00 00 01; zero bytes in front of it belong to the start code,
// so 4-byte start codes work too). Leading junk before the first start code and zero-length units
// are dropped, and anything under 3 bytes yields nothing.
std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> bytes);

inline int nal_type(std::span<const std::uint8_t> unit) { return unit.empty() ? -1 : (unit[0] & 0x1F); }

}  // namespace molvex_platform::decoder
