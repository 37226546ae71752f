/*
 * UTF-8 helpers built on ICU's decoding macros: decode_at reads one character, turning an invalid
 * sequence into U+FFFD, and every trim, strip, count and clip walks the text through it, copying
 * valid characters' own bytes. Further down are JSON field readers that clip strings by UTF-16
 * length, and small normalizers for a platform name and a device ID.
 */
#include "core/base/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace molvex_core {
namespace {

struct Decoded {
  char32_t c;
  std::size_t length;  // bytes consumed
  bool valid;
};

// One character at `pos`; a maximal invalid sequence gives U+FFFD (ICU's rule, the WHATWG one).
Decoded decode_at(std::string_view text, std::size_t pos) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data() + pos);
  // At most four bytes, the longest UTF-8 character; U8_NEXT consumes at least one byte, so
  // callers always advance. Requires pos < text.size().
  int32_t length = static_cast<int32_t>(std::min<std::size_t>(text.size() - pos, 4));
  int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(bytes, i, length, c);
  if (c < 0) return {U'\uFFFD', static_cast<std::size_t>(i), false};
  return {static_cast<char32_t>(c), static_cast<std::size_t>(i), true};
}

void append_utf8(std::string& out, char32_t c) {
  uint8_t buffer[4];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buffer, n, static_cast<UChar32>(c));
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// Appends the character `d` decoded at `pos`: its own bytes when valid, else U+FFFD.
void append_decoded(std::string& out, std::string_view text, std::size_t pos, const Decoded& d) {
  if (d.valid) {
    out.append(text.substr(pos, d.length));
  } else {
    append_utf8(out, d.c);
  }
}

// Copies text[begin, end) and replaces invalid sequences with U+FFFD.
std::string copy_valid(std::string_view text, std::size_t begin, std::size_t end) {
  std::string out;
  out.reserve(end - begin);
  for (std::size_t pos = begin; pos < end;) {
    Decoded d = decode_at(text, pos);
    append_decoded(out, text, pos, d);
    pos += d.length;
  }
  return out;
}

// Example: "  a b " gives begin 2 and end 5, so "a b" is copied; all-whitespace text gives begin
// equal to the size and an empty result.
template <class Pred>
std::string trim_with(std::string_view text, Pred is_space) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    Decoded d = decode_at(text, begin);
    if (!is_space(d.c)) break;
    begin += d.length;
  }
  // The end is the end of the last character that is not whitespace.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    Decoded d = decode_at(text, pos);
    pos += d.length;
    if (!is_space(d.c)) end = pos;
  }
  return copy_valid(text, begin, end);
}

}  // namespace

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  Decoded d = decode_at(text, pos);
  pos += d.length;
  return d.c;
}

// Whitespace plus line terminators as JavaScript's trim sees them: tab through carriage return,
// the space separators, U+2028, U+2029 and the BOM.
bool is_js_whitespace(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  switch (c) {
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return false;
  }
}

// The Unicode White_Space set: the JavaScript set without the BOM, plus NEL (U+0085).
bool is_unicode_whitespace(char32_t c) {
  if (c == 0xFEFF) return false;
  return c == 0x85 || is_js_whitespace(c);
}

std::string trim_js_whitespace(std::string_view text) { return trim_with(text, is_js_whitespace); }

std::string trim_unicode_whitespace(std::string_view text) {
  return trim_with(text, is_unicode_whitespace);
}

std::string strip_js_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    Decoded d = decode_at(text, pos);
    if (!is_js_whitespace(d.c)) append_decoded(out, text, pos, d);
    pos += d.length;
  }
  return out;
}

std::u32string to_code_points(std::string_view text) {
  std::u32string out;
  // The byte count is an upper bound on the number of characters.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out += next_code_point(text, pos);
  return out;
}

std::string from_code_points(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

// Characters above U+FFFF count as a surrogate pair, and an invalid sequence counts as one unit
// for its U+FFFD. Example: "a" followed by U+1F600 is 3 units.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    Decoded d = decode_at(text, pos);
    units += d.c > 0xFFFF ? 2 : 1;
    pos += d.length;
  }
  return units;
}

// Stops before a character that would pass the limit, so a surrogate pair is never split: "a" then
// U+1F600 with max_units 2 keeps only "a", and max_units 0 gives an empty string.
std::string clip_utf16(std::string_view text, std::size_t max_units) {
  std::size_t units = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    Decoded d = decode_at(text, end);
    std::size_t width = d.c > 0xFFFF ? 2 : 1;
    if (units + width > max_units) break;
    units += width;
    end += d.length;
  }
  return copy_valid(text, 0, end);
}

// Full case mapping in the root locale, so the result may be longer than the input, as ß becomes
// SS.
std::string to_upper_full(std::string_view text) {
  // fromUTF8 replaces invalid sequences with U+FFFD, as the other helpers do.
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toUpper(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

const nlohmann::ordered_json* json_member(const nlohmann::ordered_json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

std::string json_str_clipped(const nlohmann::ordered_json* value, std::size_t max_units,
                             std::string_view fallback) {
  // A missing or non-string value gives the fallback as it is, without clipping.
  if (value == nullptr || !value->is_string()) return std::string(fallback);
  return clip_utf16(value->get_ref<const std::string&>(), max_units);
}

std::string json_str_clipped(const nlohmann::ordered_json& object, std::string_view key,
                             std::size_t max_units, std::string_view fallback) {
  return json_str_clipped(json_member(object, key), max_units, fallback);
}

std::string sanitize_platform(const nlohmann::ordered_json* value) {
  if (value == nullptr || !value->is_string()) return {};
  const auto& text = value->get_ref<const std::string&>();
  // Exact, case-sensitive match; anything else becomes empty.
  if (text == "linux" || text == "mac" || text == "win") return text;
  return {};
}

// Example: 123456789 becomes 123 456 789; any other length or any non-digit leaves the text
// unchanged.
std::string format_device_id(std::string_view text) {
  bool digits = text.size() == 9 &&
                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return std::string(text);
  std::string out;
  out.reserve(11);
  out.append(text.substr(0, 3)).append(" ").append(text.substr(3, 3)).append(" ").append(text.substr(6, 3));
  return out;
}

}  // namespace molvex_core
