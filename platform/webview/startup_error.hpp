#pragma once
// A start-up failure shown to a user who launched the program from a menu and never sees its
// standard error: one modal GTK message box, before any window or core exists.
#include <string>

namespace molvex_platform::webview {

// Shows `text` (and `detail` below it) and waits until it is closed. Does nothing when no display
// can be opened. Main thread only; GTK is initialised here when it was not yet.
void show_startup_error(const std::string& window_title, const std::string& text, const std::string& detail);

// The cause of a failed file operation in the user's words; the system's own text for the rest.
std::string file_error_text(int error_number);

}  // namespace molvex_platform::webview
