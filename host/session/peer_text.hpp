#pragma once
// Text that came from the viewer, made fit for a log line.
#include <cstddef>
#include <string>
#include <string_view>

#include "host/ctrl/ctrl_message.hpp"  // truncate_text

namespace molvex_host {


// The clipping used for names and other short peer texts in log lines.
inline constexpr std::size_t kLogNameChars = 200;
inline std::string log_text(std::string_view text) { return truncate_text(text, kLogNameChars); }

}  // namespace molvex_host
