#pragma once
// Texts as Unicode code points, for rules stated in characters and Unicode White_Space.
#include <string>
#include <string_view>

namespace molvex_core::code_points {

// Ill-formed bytes each become U+FFFD, so every input decodes.
std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view text);

// The Unicode White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);

std::u32string_view trim_white_space(std::u32string_view text);

}  // namespace molvex_core::code_points
