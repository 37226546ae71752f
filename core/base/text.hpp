#pragma once
// Text helpers shared by every module. Texts are UTF-8 in std::string; lengths that users and pages
// see are counted in UTF-16 units, as the pages' own JavaScript counts them. Invalid UTF-8 never
// crashes a helper: each maximal invalid sequence reads as U+FFFD, and helpers that build a new text
// write U+FFFD in its place, so their output is always valid UTF-8 (which the JSON writer requires).
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace molvex_core {

// ASCII-only case folding, for protocol tokens (schemes, "udp", "sha-256"): never locale-dependent.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool ascii_equals_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// What JavaScript's trim() removes (WhiteSpace and LineTerminator): the ASCII tab-to-CR range and
// space, NBSP, U+1680, U+2000-U+200A, both Unicode line/paragraph separators, U+202F, U+205F,
// U+3000 and the BOM; U+0085 is not in it.
// Codes, passwords and user texts are trimmed or stripped with this set; the pages trim with it too.
bool is_js_whitespace(char32_t c);

// Unicode White_Space: the set above without U+FEFF and with U+0085. Used where a value is compared
// with what other platform tools consider blank (headers, file names, environment values).
bool is_unicode_whitespace(char32_t c);

// Removes characters of the set from both ends. The kept middle is copied unchanged when it is
// valid UTF-8.
std::string trim_js_whitespace(std::string_view text);
std::string trim_unicode_whitespace(std::string_view text);

// Removes characters of the ECMAScript set everywhere in the text.
std::string strip_js_whitespace(std::string_view text);

// The character at `pos` (U+FFFD for an invalid sequence); advances `pos` past it. pos < size.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// The whole text as code points (U+FFFD for each invalid sequence), and back to UTF-8.
std::u32string to_code_points(std::string_view text);
std::string from_code_points(std::u32string_view text);

// Number of UTF-16 units the text takes.
std::size_t utf16_length(std::string_view text);

// Cuts the text to max_units UTF-16 units as the pages count them, never inside a character: a
// surrogate pair that does not fit goes whole.
std::string clip_utf16(std::string_view text, std::size_t max_units);

// Full Unicode upper-casing with the root locale ("ß" becomes "SS", "ﬁ" becomes "FI").
std::string to_upper_full(std::string_view text);

// The member `key` of `object`, or nullptr when `object` is not an object or has no such member.
const nlohmann::ordered_json* json_member(const nlohmann::ordered_json& object, std::string_view key);

// The value's text clipped to max_units UTF-16 units when it is a JSON string, otherwise `fallback`.
// An empty string stays empty. Never throws, whatever the value holds.
std::string json_str_clipped(const nlohmann::ordered_json* value, std::size_t max_units,
                             std::string_view fallback);
std::string json_str_clipped(const nlohmann::ordered_json& object, std::string_view key,
                             std::size_t max_units, std::string_view fallback);

// "linux", "mac" or "win" when the value is exactly that JSON string; otherwise "".
std::string sanitize_platform(const nlohmann::ordered_json* value);

// Nine ASCII digits become "123 456 789"; any other text comes back unchanged.
std::string format_device_id(std::string_view text);

}  // namespace molvex_core
