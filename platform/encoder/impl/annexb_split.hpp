#pragma once
// Splits our encoder's Annex B output into NAL units (start code 00 00 01, with any zero bytes in
// front of it belonging to the start code).
#include <cstdint>
#include <span>
#include <vector>

namespace molvex_platform::encoder {

std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> bytes);

}  // namespace molvex_platform::encoder
