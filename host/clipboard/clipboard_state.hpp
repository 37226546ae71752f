#pragma once
// Plain text kept in step between the host's clipboard and the viewer's. The host polls its own
// clipboard once a second while the ctrl channel is open and sends a changed text; the viewer's
// text is written locally. One remembered text, last_clip, keeps the directions from echoing.
// Clipboard access goes through the host callbacks on a blocking pool, never on the session task;
// this file holds the session's state and decisions.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace molvex_host {

inline constexpr std::size_t kClipMaxBytes = 204800;
inline constexpr std::size_t kClipMaxUnits = 204800;
inline constexpr auto kClipboardPoll = std::chrono::seconds(1);

struct ClipboardSync {
  std::optional<std::string> last_clip;
  std::optional<std::string> last_clip_too_large;
  std::optional<std::chrono::steady_clock::time_point> due;
  bool read_pending = false;
};

// "对方剪贴板内容过大（超过 200.0 KB），未同步".
std::string clip_too_large_text();

// Whether the text may be sent: at most 204800 UTF-16 units, and {"t":"clip","text":…} at most
// 204800 bytes as compact JSON.
bool build_clip_message(std::string_view text);
nlohmann::ordered_json clip_message(const std::string& text);

// The ctrl channel opened. True when the initial read should be spawned now (the first opening).
bool clip_on_ctrl_open(ClipboardSync& sync, std::chrono::steady_clock::time_point now);
// The tick. True when a poll should be spawned now; it is then counted as pending.
bool clip_poll_due(ClipboardSync& sync, bool ctrl_open, std::chrono::steady_clock::time_point now);

// What to send for a read result: nothing, a "clip" message (call clip_sent once it went
// out) or the too-large toast text (already counted as given for that text).
struct ClipboardReply {
  std::optional<nlohmann::ordered_json> clip;
  std::optional<std::string> toast;
};
// `text` is empty when the clipboard holds none or could not be read; `initial` marks the first
// read of the session.
ClipboardReply clip_on_read(ClipboardSync& sync, const std::string& text, bool initial);
void clip_sent(ClipboardSync& sync, const std::string& text);

// The viewer's "clip" text. True when it should be written to the host clipboard (the caller then
// starts the write job); false for a text above 204800 bytes, which is ignored.
bool apply_remote_clipboard(ClipboardSync& sync, const std::string& text);

}  // namespace molvex_host
