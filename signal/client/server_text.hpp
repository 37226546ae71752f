#pragma once
// What one text frame from the signalling server means to the connection task, decided without
// touching the task: the task applies the answer (stores the identity and the ICE list, arms the
// refresh, hands the message to the core, ends the connection). Pure, so the fuzzer drives it with
// whatever a server may send.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace molvex_signal {

// A new ICE list ("iceServers" an array: its first kMaxIceServers elements) and, when the message
// gave a usable "iceTtl", the delay of the next refresh request.
struct IceUpdate {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::optional<std::uint64_t> refresh_ms;
};

namespace server_text {
// Not a JSON object with a string "type" (or longer than kMaxIncomingBytes): dropped, and it does
// not count as a sign of life.
struct Dropped {};
// "pong": only a sign of life.
struct Pong {};
// "registered" with a device ID and key that pass the settings file's rules.
struct Registered {
  std::string device_id, device_key;
  std::optional<IceUpdate> ice;
};
// "registered" without a usable identity: nothing of it is kept; the connection is given up.
struct BadRegister {};
struct IceServers { std::optional<IceUpdate> ice; };
// Every other type goes to the core as it came; "kicked" also ends the connection for good.
struct Forward {
  nlohmann::ordered_json message;
  bool kicked = false;
};
}  // namespace server_text

using ServerText = std::variant<server_text::Dropped, server_text::Pong, server_text::Registered,
                                server_text::BadRegister, server_text::IceServers, server_text::Forward>;

// Everything but Dropped is a sign of life from the server.
ServerText read_server_text(std::string_view text, std::uint64_t ice_refresh_min_ms);

}  // namespace molvex_signal
