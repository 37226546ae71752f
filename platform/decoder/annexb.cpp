/*
 * Lists the NAL units for_each_annexb_unit finds as spans into the caller's bytes, which must
 * outlive the returned list.
 */
#include "platform/decoder/annexb.hpp"

namespace molvex_platform::decoder {

std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> bytes) {
  std::vector<std::span<const std::uint8_t>> units;
  for_each_annexb_unit(bytes, [&](std::span<const std::uint8_t> unit) {
    units.push_back(unit);
    return true;
  });
  return units;
}

}  // namespace molvex_platform::decoder
