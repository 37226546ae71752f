#include "host/clipboard/clipboard_state.hpp"

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace molvex_host {

using Json = nlohmann::ordered_json;

std::string clip_too_large_text() {
  return fmt::format("对方剪贴板内容过大（超过 {:.1f} KiB），未同步", kClipMaxBytes / 1024.0);
}

Json clip_message(const std::string& text) {
  Json m = Json::object();
  m["t"] = "clip";
  m["text"] = text;
  return m;
}

bool build_clip_message(std::string_view text) {
  if (molvex_core::utf16_length(text) > kClipMaxUnits) return false;
  // Escapes count: a text of quotes or control characters grows when serialised.
  std::string wire = clip_message(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
  return wire.size() <= kClipMaxBytes;
}

bool clip_on_ctrl_open(ClipboardSync& sync, std::chrono::steady_clock::time_point now) {
  if (sync.due) return false;
  sync.due = now + kClipboardPoll;
  return true;
}

bool clip_poll_due(ClipboardSync& sync, bool ctrl_open, std::chrono::steady_clock::time_point now) {
  if (!ctrl_open || sync.read_pending || !sync.due || now < *sync.due) return false;
  sync.due = now + kClipboardPoll;  // a slow read delays the next one; reads never overlap
  sync.read_pending = true;
  return true;
}

ClipboardReply clip_on_read(ClipboardSync& sync, const std::string& text, bool initial) {
  ClipboardReply reply;
  if (initial) {
    // What the host held before the session is not pushed; a viewer text that came first wins.
    if (!sync.last_clip) sync.last_clip = text;
    return reply;
  }
  sync.read_pending = false;
  if (!sync.last_clip || text.empty() || text == *sync.last_clip) return reply;
  if (build_clip_message(text)) {
    reply.clip = clip_message(text);
    return reply;
  }
  if (!sync.last_clip_too_large || *sync.last_clip_too_large != text) reply.toast = clip_too_large_text();
  sync.last_clip_too_large = text;
  return reply;
}

void clip_sent(ClipboardSync& sync, const std::string& text) { sync.last_clip = text; }

bool apply_remote_clipboard(ClipboardSync& sync, const std::string& text) {
  if (text.size() > kClipMaxBytes) return false;
  sync.last_clip = text;  // the next poll reads it back, finds it equal and sends nothing
  return true;
}

}  // namespace molvex_host
