/*
 * Wraps ICU's UTF-8 macros and character properties for validation, lossy repair, whitespace
 * trimming and ASCII lowercasing. trim_unicode relies on is_valid_utf8 to choose between the
 * Unicode trim and the ASCII trim.
 */
#include "signal/utf8_text.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace molvex_signal {

bool is_valid_utf8(std::string_view bytes) {
  // ICU takes int32_t lengths, so longer input is reported invalid rather than truncated.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  const char* s = bytes.data();  // U8_NEXT reads each byte as uint8_t itself
  int32_t length = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  // Valid input is copied unchanged, which skips the round trip through UTF-16.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
      .toUTF8String(out);
  return out;
}

bool is_unicode_whitespace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = text.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(kSpace);
  return text.substr(b, e - b + 1);
}

std::string_view trim_unicode(std::string_view text) {
  // Once this check passes, U8_NEXT and U8_PREV below cannot yield a negative code point.
  if (!is_valid_utf8(text)) return trim_ascii(text);
  const char* s = text.data();
  int32_t length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    begin = next;
  }
  int32_t end = length;
  // The end > begin bound stops the backward scan at the forward one, so an all-whitespace text
  // yields an empty view.
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, 0, prev, c);
    if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Bytes outside A–Z are left as they are, including every byte of a multi-byte UTF-8 sequence.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace molvex_signal
