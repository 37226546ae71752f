/*
 * Converts between UTF-8 and UTF-32 and tests or trims Unicode White_Space. decode chooses a
 * sequence length from the lead byte and asks the shared validator whether that slice is
 * well-formed. If it is not, decode emits one U+FFFD and moves on by a single byte, so decoding
 * picks up again at the next byte. encode writes one to four bytes chosen by the code point's
 * range.
 */
#include "core/impl/code_points.hpp"

#include <cstdint>

#include "core/base/utf8_check.hpp"

namespace molvex_core::code_points {

std::u32string decode(std::string_view utf8) {
  std::u32string out;
  // Each input byte yields at most one code point, so this reserve is never too small.
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto b = static_cast<std::uint8_t>(utf8[i]);
    // Continuation bytes 0x80..0xBF, 0xC0, 0xC1 and 0xF5..0xFF get length 0 and become U+FFFD; for
    // example, 0xE4 gives 3.
    const std::size_t len = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    // The validator decides well-formedness (overlongs, surrogates, range); here only the value is built.
    if (len == 0 || len > utf8.size() - i || !is_valid_utf8(utf8.substr(i, len))) {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    // The lead byte keeps its payload bits and each continuation byte adds six: C3 A9 gives (0x03
    // << 6) | 0x29 = 0xE9.
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<std::uint8_t>(utf8[i + k]) & 0x3F);
    out += c;
    i += len;
  }
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The result is a view into the caller's text, so that text must outlive it.
std::u32string_view trim_white_space(std::u32string_view text) {
  while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace molvex_core::code_points
