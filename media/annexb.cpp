/*
 * Rewrites length-prefixed NAL units into start-code form, walking the buffer one big-endian
 * length prefix at a time.
 */
#include "media/annexb.hpp"

namespace molvex_media {

bool avcc_to_annexb(std::span<const std::uint8_t> avcc, int nal_length_size, std::vector<std::uint8_t>& out) {
  if (nal_length_size < 1 || nal_length_size > 4) return false;
  const std::size_t n = std::size_t(nal_length_size);
  const std::size_t total = avcc.size();
  std::size_t p = 0;
  while (p + n <= total) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | avcc[p + i];
    if (length == 0) return false;
    if (length > total - p - n) return false;
    static constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), avcc.begin() + std::ptrdiff_t(p + n), avcc.begin() + std::ptrdiff_t(p + n + length));
    p += n + length;
  }
  // Fewer than n trailing bytes end the loop early and give false. With n = 4, the bytes 00 00 00
  // 02 AA BB become 00 00 00 01 AA BB, and p = 6 = total.
  return p == total;
}

}  // namespace molvex_media
