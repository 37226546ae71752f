#include "annexb_split.hpp"

namespace molvex_platform::encoder {

std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> bytes) {
  std::vector<std::span<const std::uint8_t>> nals;
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  std::size_t start = n;  // start of the current NAL unit; n while none
  auto close = [&](std::size_t end) {
    while (end > start && bytes[end - 1] == 0) --end;  // zero bytes before the next start code
    if (start < end) nals.push_back(bytes.subspan(start, end - start));
  };
  while (i + 2 < n) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      if (start < n) close(i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < n) close(n);
  return nals;
}

}  // namespace molvex_platform::encoder
