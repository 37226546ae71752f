#pragma once
// Annex B (H.264 byte stream) helpers shared by the decoder and the viewer's parameter-set check.
#include <cstdint>
#include <span>
#include <vector>

namespace molvex_platform::decoder {

// Calls `visit` with each NAL unit between start codes (00 00 01; zero bytes in front of it belong to
// the start code, so 4-byte start codes work too) until it returns false. Leading junk before the
// first start code and zero-length units are skipped, and anything under 3 bytes yields nothing.
// Nothing is allocated: an access unit of millions of units costs a scan.
template <class Visit>
void for_each_annexb_unit(std::span<const std::uint8_t> bytes, Visit&& visit) {
  const std::size_t n = bytes.size();
  std::size_t start = 0;
  bool in_unit = false;
  for (std::size_t i = 0; i + 2 < n;) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      if (in_unit) {
        std::size_t end = i;
        while (end > start && bytes[end - 1] == 0) --end;
        if (end > start && !visit(bytes.subspan(start, end - start))) return;
      }
      i += 3;
      start = i;
      in_unit = true;
      continue;
    }
    ++i;
  }
  if (in_unit && start < n) visit(bytes.subspan(start));
}

// The NAL units of for_each_annexb_unit, as a list.
std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> bytes);

inline int nal_type(std::span<const std::uint8_t> unit) { return unit.empty() ? -1 : (unit[0] & 0x1F); }

// Whether libavcodec's H.264 decoder makes anything of a unit of this type for the pictures we show:
// slices (1, 5) and parameter sets (7, 8). SEI, delimiters, end of sequence or stream, filler, data
// partitions (which it does not decode), extensions and reserved types are dropped before it, where
// each would cost it a parsed unit kept for the decoder's life.
inline bool h264_unit_decoded(int type) { return type == 1 || type == 5 || type == 7 || type == 8; }

}  // namespace molvex_platform::decoder
