#pragma once
// Characters that change the shape or order of the text around them instead of showing: C0 and C1
// controls, DEL, the line and paragraph separators U+2028/U+2029, and every bidi control: the marks
// (U+200E, U+200F, U+061C), embeddings, overrides and isolates (U+202A..U+202E, U+2066..U+2069). A
// peer's name loses them before any dialog or page shows it, so it cannot start a paragraph of its
// own or turn a sentence around.
#include <string>
#include <string_view>

namespace molvex_core {

bool is_layout_control(char32_t c);

// The text without those characters; invalid UTF-8 comes out as U+FFFD.
std::string strip_layout_controls(std::string_view text);

}  // namespace molvex_core
