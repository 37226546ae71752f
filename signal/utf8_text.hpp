#pragma once
// UTF-8 checks for outside bytes: environment values, response headers, binary frames.
#include <string>
#include <string_view>

namespace molvex_signal {

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal ill-formed subpart.
std::string utf8_lossy(std::string_view bytes);
// Unicode White_Space (the set that trims URLs).
bool is_unicode_whitespace(char32_t c);
// ASCII whitespace trim (space, tab, CR, LF, VT, FF).
std::string_view trim_ascii(std::string_view text);
// Trims Unicode White_Space from both ends (ASCII whitespace only when the text is not valid UTF-8).
std::string_view trim_unicode(std::string_view text);
std::string ascii_lower(std::string_view text);

}  // namespace molvex_signal
