#include "signal/client/server_text.hpp"

#include "core/base/json_read.hpp"
#include "core/config.hpp"
#include "signal/client/connection_policy.hpp"

namespace molvex_signal {

namespace {

using Json = nlohmann::ordered_json;

// Only an "iceServers" array changes the list; without one the list and its refresh stay as they are.
std::optional<IceUpdate> ice_update(const Json& message, std::uint64_t ice_refresh_min_ms) {
  auto list = message.find("iceServers");
  if (list == message.end() || !list->is_array()) return std::nullopt;
  IceUpdate update;
  for (std::size_t i = 0; i < list->size() && i < kMaxIceServers; ++i) update.list.push_back((*list)[i]);
  update.refresh_ms = ice_refresh_delay_ms(message, ice_refresh_min_ms);
  return update;
}

}  // namespace

ServerText read_server_text(std::string_view text, std::uint64_t ice_refresh_min_ms) {
  if (text.size() > kMaxIncomingBytes) return server_text::Dropped{};
  // Bounded depth: the frame is copied and serialised further on, which recurses.
  auto read = molvex_core::json_read(text);
  if (!read || !read->is_object()) return server_text::Dropped{};
  Json message = std::move(*read);
  auto type_it = message.find("type");
  if (type_it == message.end() || !type_it->is_string()) return server_text::Dropped{};
  const std::string type = type_it->get<std::string>();
  if (type == "pong") return server_text::Pong{};
  if (type == "registered") {
    auto id = message.find("deviceId");
    auto key = message.find("deviceKey");
    // The identity is stored and sent back at every start: it must pass the settings file's rules.
    if (id == message.end() || key == message.end() || !id->is_string() || !key->is_string() ||
        !molvex_core::is_device_id(id->get_ref<const std::string&>()) ||
        !molvex_core::is_device_key(key->get_ref<const std::string&>())) {
      return server_text::BadRegister{};
    }
    return server_text::Registered{id->get<std::string>(), key->get<std::string>(),
                                   ice_update(message, ice_refresh_min_ms)};
  }
  if (type == "ice-servers") return server_text::IceServers{ice_update(message, ice_refresh_min_ms)};
  const bool kicked = type == "kicked";
  return server_text::Forward{std::move(message), kicked};
}

}  // namespace molvex_signal
