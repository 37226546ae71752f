#pragma once
// The pure part of the control channel: reading a message from outside and the replies and texts
// built from its fields. No session state, so the fuzzer drives it alone.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace molvex_host {

// A ctrl (or input) text message: one JSON object with a text "t", read through the depth-bounded
// reader. Nothing for anything else (not JSON, too deep, not an object, no text "t").
std::optional<nlohmann::ordered_json> parse_ctrl_message(std::string_view text);

// {"t":"pong","ts": the ping's "ts" when it is a number or a text of at most kPingStampMax bytes,
// else null}. A stamp is only ever the viewer's clock; nothing bigger is worth sending back.
inline constexpr std::size_t kPingStampMax = 64;
nlohmann::ordered_json pong_for(const nlohmann::ordered_json& ping);

// Control characters (U+0000..U+001F, U+007F..U+009F) dropped, then the first n characters.
std::string truncate_text(std::string_view text, std::size_t n);

// The hangup reason as it is passed on: control characters dropped, at most 64 UTF-16 units;
// "peer-closed" when nothing usable is left.
std::string hangup_reason(const nlohmann::ordered_json& message);

// The SDP text of an answer: "sdp" as text, or the "sdp" text inside an "sdp" object, else "".
std::string answer_sdp(const nlohmann::ordered_json& message);

// A message written compactly; invalid UTF-8 in passed-on text is replaced, never thrown.
std::string ctrl_text(const nlohmann::ordered_json& message);

}  // namespace molvex_host
