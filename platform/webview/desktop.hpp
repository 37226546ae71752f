#pragma once
// Desktop services of the shell: the clipboard (GTK, on the main thread) and the system opener (GIO,
// never a shell). Callable from any thread; the clipboard calls wait for the main thread.
#include <optional>
#include <string>

namespace molvex_platform::webview {

// Up to three attempts 50 ms apart; the last failure's text in `error` when all fail.
bool clipboard_write_text(const std::string& text, std::string* error = nullptr);
// Text on the clipboard, or "" if there is no text or reading failed.
std::string clipboard_read_text();
// Opens the address with the desktop's default handler; none or the failure's text.
std::optional<std::string> open_with_system(const std::string& uri);

}  // namespace molvex_platform::webview
