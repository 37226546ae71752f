#pragma once
// The viewer window's page commands ("viewer_", "session_", "clip_"): each finds the caller's
// session by its window label, never by a connection ID the page holds. The core does the session
// work (core/shell_commands.hpp); these add the window, dialog, clipboard and toast parts.
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.hpp"

namespace molvex_app {

// "viewer_close"'s reason as given when it is a short string (up to 64 UTF-16 units), else "closed".
std::string reason_or_closed(const Json& v);

// The toast the main window shows after "viewer_close", none for "ended".
std::optional<std::string> viewer_close_toast(std::string_view reason, std::string_view display_name);

// "viewer_local_network_prompt"'s argument: {title, message}, both texts of at most 1000 UTF-16 units.
std::optional<std::pair<std::string, std::string>> local_network_prompt_args(const Json* v);

}  // namespace molvex_app
