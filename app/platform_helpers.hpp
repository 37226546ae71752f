#pragma once
// Small desktop operations several commands share: the clipboard, opening addresses, privacy panes
// (none on this platform) and the in-process millisecond clock.
#include <cstdint>
#include <string>

namespace molvex_app {

// Blocking (up to about 150 ms when the clipboard refuses); a final failure is logged once.
bool clipboard_write_text(const std::string& text);
// Blocking; the empty text when the clipboard holds no text or cannot be read.
std::string clipboard_read_text();
// This desktop has no privacy panes to open: logged and ignored.
void open_privacy_settings(const std::string& pane);
// The desktop's default handler through GIO, never through a shell; a failure is logged.
void open_with_system(const std::string& address);
// Milliseconds since the first call, plus 1 (never 0), monotonic.
std::uint64_t now_millis();

}  // namespace molvex_app
