#pragma once
// The one reader for JSON text that comes from outside the process (signalling frames, peer
// messages, data-channel messages, config.json, state.json, the update manifest). nlohmann's parser
// itself is iterative, but copying, comparing and serialising a value recurse, so a value nested
// deeper than the bound is refused before anything is built from it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace molvex_core {

inline constexpr std::size_t kJsonMaxDepth = 64;
// Members of one object. The parsed object looks a key up by a linear search on every insert, so
// an object of n members costs n² comparisons; none of our messages or files comes near this.
inline constexpr std::size_t kJsonMaxMembers = 256;

// Nesting depth of the text's arrays and objects (a scalar is 0, "[]" is 1), counted linearly and
// without building anything. Stops counting once `limit` is passed and returns limit + 1.
std::size_t json_text_depth(std::string_view text, std::size_t limit = kJsonMaxDepth);

// The most members any one object of the text has (counted by its name separators), in one
// linear pass without building anything; limit + 1 once an object passes `limit`.
// nests deeper than kJsonMaxDepth).
std::size_t json_text_members(std::string_view text, std::size_t limit = kJsonMaxMembers);

// The parsed value, or nothing when the text is not one valid JSON value, nests deeper than
// `max_depth` or has an object of more than kJsonMaxMembers members. Never throws.
std::optional<nlohmann::ordered_json> json_read(std::string_view text,
                                                std::size_t max_depth = kJsonMaxDepth);

// Why json_read refuses the text, for a log line: the bound it passes, or the parser's own message.
std::string json_read_error(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

// Whether an already built value nests no deeper than `max_depth` (same counting as above),
// checked without recursion. For values that reach a copy or a dump by a path other than
// json_read (a page's message, a test's hand-built value).
bool json_within_depth(const nlohmann::ordered_json& value, std::size_t max_depth = kJsonMaxDepth);

}  // namespace molvex_core
