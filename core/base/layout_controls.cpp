/*
 * Removes layout controls from UTF-8 text: each character is decoded with next_code_point and
 * copied unless is_layout_control matches it.
 */
#include "core/base/layout_controls.hpp"

#include "core/base/text.hpp"

namespace molvex_core {

bool is_layout_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F || c == 0x2028 ||
         c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string strip_layout_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(text, pos);
    // Invalid bytes decode to U+FFFD, never a layout control, so they are replaced, not dropped.
    if (is_layout_control(c)) continue;
    // A valid character keeps its own bytes; an invalid sequence becomes U+FFFD.
    if (c == 0xFFFD) out += "\xEF\xBF\xBD";
    else out.append(text.substr(start, pos - start));
  }
  return out;
}

}  // namespace molvex_core
