/*
 * Reads a ctrl text from outside into a JSON object and builds the replies and passed-on texts
 * from its fields, with no session state. Every message goes through parse_ctrl_message first, and
 * the other functions take an object it already accepted. Text taken from the viewer goes through
 * truncate_text, and through UTF-16 clipping where it is passed on, before it reaches logs or
 * other messages.
 */
#include "host/ctrl/ctrl_message.hpp"

#include "core/base/json_read.hpp"
#include "core/base/text.hpp"

namespace molvex_host {

using Json = nlohmann::ordered_json;

// Callers such as dispatch_ctrl_text read "t" with get_ref without checking it again, so the
// string check here is what keeps that read from throwing.
std::optional<Json> parse_ctrl_message(std::string_view text) {
  auto message = molvex_core::json_read(text);
  if (!message || !message->is_object()) return std::nullopt;
  auto kind = message->find("t");
  if (kind == message->end() || !kind->is_string()) return std::nullopt;
  return message;
}

Json pong_for(const Json& ping) {
  Json pong = Json::object();
  pong["t"] = "pong";
  auto ts = ping.find("ts");
  // Any JSON number is echoed as it came. A string is echoed only up to 64 bytes, and every other
  // type becomes null: "ts":"abc" stays "abc", while "ts":true becomes null.
  const bool stamp = ts != ping.end() && (ts->is_number() || (ts->is_string() && ts->get_ref<const std::string&>().size() <= kPingStampMax));
  pong["ts"] = stamp ? *ts : Json(nullptr);
  return pong;
}

std::string truncate_text(std::string_view text, std::size_t n) {
  std::u32string kept;
  for (char32_t c : molvex_core::to_code_points(text)) {
    // Characters are filtered out before they are counted, so dropped ones use none of the budget:
    // "a\nbc" with n = 2 gives "ab".
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    if (kept.size() == n) break;
    kept.push_back(c);
  }
  return molvex_core::from_code_points(kept);
}

std::string answer_sdp(const Json& message) {
  const Json* sdp = molvex_core::json_member(message, "sdp");
  if (!sdp) return {};
  if (sdp->is_string()) return sdp->get<std::string>();
  if (const Json* inner = molvex_core::json_member(*sdp, "sdp"); inner && inner->is_string()) {
    return inner->get<std::string>();
  }
  return {};
}

std::string hangup_reason(const Json& message) {
  const Json* reason = molvex_core::json_member(message, "reason");
  if (!reason || !reason->is_string()) return "peer-closed";
  // The reason reaches logs, the bye and the overlay: no control characters, 64 UTF-16 units.
  std::string cleaned = molvex_core::clip_utf16(truncate_text(reason->get_ref<const std::string&>(), 64), 64);
  return cleaned.empty() ? "peer-closed" : cleaned;
}

std::string ctrl_text(const Json& message) {
  // With the replace handler, invalid UTF-8 becomes U+FFFD instead of making dump throw.
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace molvex_host
