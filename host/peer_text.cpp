/*
 * Cleans viewer text for log lines by decoding code points one at a time, skipping C0 and C1
 * controls, and stopping once n are kept.
 */
#include "host/peer_text.hpp"

#include "core/base/text.hpp"

namespace molvex_host {

std::string truncate_text(std::string_view text, std::size_t n) {
  std::u32string kept;
  for (std::size_t pos = 0; pos < text.size() && kept.size() < n;) {
    char32_t c = molvex_core::next_code_point(text, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    kept.push_back(c);
  }
  return molvex_core::from_code_points(kept);
}

}  // namespace molvex_host
