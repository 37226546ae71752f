#pragma once
// Text that came from the viewer, made fit for a log line.
#include <cstddef>
#include <string>
#include <string_view>

namespace molvex_host {

// Drops every control character (U+0000..U+001F, U+007F..U+009F) and keeps the first n characters
// (Unicode scalar values) of what is left. Invalid UTF-8 reads as U+FFFD.
std::string truncate_text(std::string_view text, std::size_t n);

// The clipping used for names and other short peer texts in log lines.
inline constexpr std::size_t kLogNameChars = 200;
inline std::string log_text(std::string_view text) { return truncate_text(text, kLogNameChars); }

}  // namespace molvex_host
