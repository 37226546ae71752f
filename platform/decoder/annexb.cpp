#include "platform/decoder/annexb.hpp"

namespace molvex_platform::decoder {

std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> bytes) {
  std::vector<std::span<const std::uint8_t>> units;
  const std::size_t n = bytes.size();
  if (n < 3) return units;
  std::size_t start = 0;
  bool in_unit = false;
  std::size_t i = 0;
  while (i + 2 < n) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      if (in_unit) {
        std::size_t end = i;
        while (end > start && bytes[end - 1] == 0) --end;  // zeros in front belong to the start code
        if (end > start) units.push_back(bytes.subspan(start, end - start));
      }
      i += 3;
      start = i;
      in_unit = true;
      continue;
    }
    ++i;
  }
  if (in_unit && start < n) units.push_back(bytes.subspan(start));
  return units;
}

}  // namespace molvex_platform::decoder
