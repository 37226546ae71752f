/*
 * Holds the signal server's state and answers each connection's JSON messages. conns_ maps each
 * open connection to the device registered on it (empty until "register"), devices_ holds each
 * device's key, name, platform and current connection (0 when offline), and routes_ maps a
 * session's connId to its viewer and host devices. The transport calls on_open, on_text and
 * on_close, and every reply leaves through the outbox. An offline device keeps its entry, so its
 * key still guards its ID, until more than max_offline_devices are offline; the oldest are then
 * forgotten. Relayed signals are limited per connection by byte and message budgets.
 */
#include "registry.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "core/base/json_read.hpp"
#include "core/base/layout_controls.hpp"
#include "core/base/log.hpp"
#include "credentials.hpp"

namespace molvex_tools {

namespace {

// Only the first this-many elements of a presence request's "ids" are looked at.
constexpr std::size_t kMaxPresenceIds = 200;
constexpr std::size_t kMaxConnIdBytes = 64;
constexpr std::size_t kMaxNameBytes = 256;
constexpr std::size_t kMaxPlatformBytes = 256;
constexpr const char* kRegistryLog = "molvex_tools::signal_server";

// Steady time, so wall-clock jumps neither refill nor drain relay budgets; used only when
// config_.now_ms is unset.
std::uint64_t steady_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Null when the key is missing or not a string; the pointer lives only as long as the object.
const std::string* string_field(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::string string_or(const Json& object, const char* key, std::string_view fallback) {
  const auto* value = string_field(object, key);
  return value ? *value : std::string(fallback);
}

}  // namespace

Registry::Registry(RegistryConfig config, Outbox outbox) : config_(std::move(config)), outbox_(std::move(outbox)) {}

void Registry::send(ConnId conn, const Json& message) {
  // Connection 0 stands for "no connection" (connection_of gives it for unknown or offline
  // devices), so such sends are dropped. The replace handler turns invalid UTF-8 into replacement
  // characters instead of throwing.
  if (conn != 0 && outbox_.send) outbox_.send(conn, message.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Registry::send_error(ConnId conn, std::string_view text) {
  send(conn, Json{{"type", "error"}, {"message", text}});
}

Json Registry::ice_message(std::string_view type) const {
  return Json{{"type", type}, {"iceServers", config_.ice_servers}, {"iceTtl", config_.ice_ttl_s}};
}

ConnId Registry::connection_of(const std::string& device_id) const {
  auto it = devices_.find(device_id);
  return it == devices_.end() ? 0 : it->second.conn;
}

std::string Registry::device_on(ConnId conn) const {
  auto it = conns_.find(conn);
  return it == conns_.end() ? std::string() : it->second;
}

// An empty device ID means the connection may only ping or register.
void Registry::on_open(ConnId conn) { conns_.emplace(conn, std::string()); }

void Registry::on_close(ConnId conn) {
  auto it = conns_.find(conn);
  if (it == conns_.end()) return;
  // Moved out before erasing, because the iterator dies with the erase.
  std::string device_id = std::move(it->second);
  conns_.erase(it);
  // A later connection with the same number starts with a full budget.
  relay_budgets_.erase(conn);
  auto device = devices_.find(device_id);
  // A connection that was kicked no longer owns its device: its close changes nothing.
  if (device == devices_.end() || device->second.conn != conn) return;
  // The entry stays with conn 0, so the device's key keeps holding its ID.
  device->second.conn = 0;
  drop_routes_of(device_id);
  went_offline(device_id);
}

void Registry::went_offline(const std::string& device_id) {
  // Each offline spell gets a new mark; a queue entry counts only while its mark is still the
  // device's.
  const std::uint64_t mark = next_offline_mark_++;
  devices_[device_id].offline_mark = mark;
  offline_order_.emplace_back(device_id, mark);
  // Entries of devices that came back since are stale; they are skipped and dropped here too.
  std::size_t offline = 0;
  for (const auto& [id, device] : devices_) offline += device.conn == 0 ? 1 : 0;
  // With a limit of 2 and devices A, B, C going offline in that order, C's call counts 3, pops A's
  // entry, erases A and stops at 2.
  while (offline > config_.max_offline_devices && !offline_order_.empty()) {
    auto [id, entry_mark] = offline_order_.front();
    offline_order_.pop_front();
    auto it = devices_.find(id);
    if (it == devices_.end() || it->second.conn != 0 || it->second.offline_mark != entry_mark) continue;
    devices_.erase(it);
    --offline;
  }
  // Stale entries pile up when devices reconnect and leave again; past four times the limit plus
  // 64 they are all swept out at once.
  if (offline_order_.size() > 4 * config_.max_offline_devices + 64) {
    std::erase_if(offline_order_, [&](const auto& entry) {
      auto it = devices_.find(entry.first);
      return it == devices_.end() || it->second.conn != 0 || it->second.offline_mark != entry.second;
    });
  }
}

void Registry::on_text(ConnId conn, std::string_view text) {
  auto self_it = conns_.find(conn);
  // Messages from closed or kicked connections are ignored.
  if (self_it == conns_.end()) return;
  // The size is checked before any parsing.
  if (text.size() > config_.max_message_bytes) return send_error(conn, "消息过大");
  // Bounded depth: "data" is copied into the relayed message, which recurses.
  auto read = molvex_core::json_read(text);
  if (!read || !read->is_object()) return;  // not JSON, too deep, or not an object: dropped
  const Json& message = *read;
  const auto* type = string_field(message, "type");
  if (!type) return;

  // Only ping and register are answered before registration.
  if (*type == "ping") return send(conn, Json{{"type", "pong"}});
  if (*type == "register") return handle_register(conn, message);
  const std::string self = self_it->second;
  if (self.empty()) return send_error(conn, "未注册");
  if (*type == "ice-refresh") return send(conn, ice_message("ice-servers"));
  if (*type == "rename") {
    // An overlong name is ignored here, leaving the old one, whereas register clears it.
    if (const auto* name = string_field(message, "name"); name && name->size() <= kMaxNameBytes)
      devices_[self].name = molvex_core::strip_layout_controls(*name);
    return;
  }
  if (*type == "presence") return handle_presence(conn, message);
  if (*type == "connect") return handle_connect(conn, self, message);
  if (*type == "signal") return handle_signal(conn, self, message, text.size());
  if (*type == "bye") return handle_bye(self, message);
  if (*type == "session-active") return handle_session_active(self, message);
  send_error(conn, "未知消息类型");
}

void Registry::handle_register(ConnId conn, const Json& message) {
  // The entry exists: on_text checked the connection before dispatching.
  if (!conns_[conn].empty()) return send_error(conn, "已注册");
  const auto* id = string_field(message, "deviceId");
  const auto* key = string_field(message, "deviceKey");
  std::string device_id;
  // A well-formed ID and key reclaim a known ID only with its key; anything else, including a
  // wrong key, falls through to a fresh ID and key, not an error.
  if (id && key && is_device_id(*id) && is_device_key(*key)) {
    auto known = devices_.find(*id);
    if (known == devices_.end()) {
      // An ID this server has not issued (it keeps nothing across restarts) is taken back with its
      // key, so devices keep their IDs; from then on only that key opens it.
      devices_[*id].key = *key;
      device_id = *id;
    } else if (same_secret(known->second.key, *key)) {
      device_id = *id;
    }
  }
  if (device_id.empty()) {
    device_id = new_device_id();
    devices_[device_id].key = random_device_key();
  }
  Device& device = devices_[device_id];
  std::string name = string_or(message, "name", "");
  // Names go into other devices' dialogs: nothing in them may break a line or reorder the text.
  device.name = name.size() <= kMaxNameBytes ? molvex_core::strip_layout_controls(name) : std::string();
  std::string platform = string_or(message, "platform", "");
  device.platform = platform.size() <= kMaxPlatformBytes ? platform : std::string();
  // The same device already on another connection: the newer one takes over.
  if (device.conn != 0 && device.conn != conn) {
    ConnId old = device.conn;
    device.conn = 0;
    send(old, Json{{"type", "kicked"}});
    // Once erased, the old connection's later close and messages find nothing and change nothing.
    conns_.erase(old);  // nothing more from the old connection counts
    relay_budgets_.erase(old);
    if (outbox_.close) outbox_.close(old);
    drop_routes_of(device_id);  // the new connection knows nothing of the old one's sessions
  }
  device.conn = conn;
  conns_[conn] = device_id;
  // The key is returned every time, so a device given a new ID learns the key that now opens it.
  Json reply{{"type", "registered"}, {"deviceId", device_id}, {"deviceKey", device.key}};
  reply["iceServers"] = config_.ice_servers;
  reply["iceTtl"] = config_.ice_ttl_s;
  send(conn, reply);
}

void Registry::handle_presence(ConnId conn, const Json& message) {
  auto ids = message.find("ids");
  if (ids == message.end() || !ids->is_array()) return send_error(conn, "参数无效");
  Json online = Json::object();
  std::size_t taken = 0;
  for (const auto& id : *ids) {
    // Non-string elements count toward the cap too. Repeated IDs collapse into one key of
    // "online".
    if (taken++ == kMaxPresenceIds) break;
    if (!id.is_string()) continue;
    online[id.get<std::string>()] = connection_of(id.get<std::string>()) != 0;
  }
  send(conn, Json{{"type", "presence"}, {"online", std::move(online)}});
}

void Registry::handle_connect(ConnId conn, const std::string& self, const Json& message) {
  const auto* target = string_field(message, "targetId");
  const auto* conn_id = string_field(message, "connId");
  auto refuse = [&](std::string_view reason) {
    // The connId is echoed so the viewer can match the refusal; it is empty when none was given.
    send(conn, Json{{"type", "connect-error"}, {"connId", conn_id ? *conn_id : ""}, {"reason", reason}});
  };
  if (!target || !conn_id || conn_id->empty() || conn_id->size() > kMaxConnIdBytes || !is_device_id(*target))
    return refuse("invalid");
  if (*target == self) return refuse("self");
  // A connId already in use is refused, never overwritten.
  if (routes_.contains(*conn_id)) return refuse("invalid");
  ConnId host_conn = connection_of(*target);
  if (host_conn == 0) return refuse("offline");
  // Routes touching either device count, so one limit guards both: with a limit of 2, a target
  // already hosting two sessions refuses a viewer that has none.
  std::size_t mine = 0;
  for (const auto& [id, route] : routes_)
    if (route.viewer == self || route.host == self || route.viewer == *target || route.host == *target) ++mine;
  if (mine >= config_.max_sessions_per_device) return refuse("too-many-sessions");
  // Not active until the host sends session-active.
  routes_[*conn_id] = Route{self, *target, false};
  const Device& me = devices_[self];
  send(host_conn, Json{{"type", "incoming"},
                       {"connId", *conn_id},
                       {"from", self},
                       {"fromName", me.name},
                       {"fromPlatform", me.platform}});
}

// Two refilling buckets per connection, bytes and messages, each capped at its burst. With burst
// 1000 bytes and 100 bytes/s, an emptied bucket holds 300 bytes three seconds later.
bool Registry::take_relay_budget(ConnId conn, std::size_t bytes) {
  const std::uint64_t now = config_.now_ms ? config_.now_ms() : steady_ms();
  RelayBudget& budget =
      relay_budgets_
          .try_emplace(conn, RelayBudget{static_cast<double>(config_.relay_burst_bytes),
                                         static_cast<double>(config_.relay_burst_messages), now, false})
          .first->second;
  // If the clock reads earlier than the last visit, the gap is 0 instead of an unsigned wrap.
  const double seconds = static_cast<double>(now - std::min(now, budget.at_ms)) / 1000.0;
  budget.at_ms = now;
  budget.bytes = std::min(static_cast<double>(config_.relay_burst_bytes),
                          budget.bytes + seconds * static_cast<double>(config_.relay_bytes_per_s));
  budget.messages = std::min(static_cast<double>(config_.relay_burst_messages),
                             budget.messages + seconds * static_cast<double>(config_.relay_messages_per_s));
  // A message larger than the byte burst can never pass.
  if (budget.bytes < static_cast<double>(bytes) || budget.messages < 1) {
    // One warning per connection: the flag is never reset while the budget lives.
    if (!std::exchange(budget.logged, true))
      molvex_core::log::warn(kRegistryLog, "connection {} relays more than its budget; its signals are dropped", conn);
    return false;
  }
  budget.bytes -= static_cast<double>(bytes);
  budget.messages -= 1;
  return true;
}

void Registry::handle_signal(ConnId conn, const std::string& self, const Json& message, std::size_t bytes) {
  // Charged before the message is checked, so malformed signals spend budget too; bytes is the raw
  // text's size.
  if (!take_relay_budget(conn, bytes)) return;
  const auto* conn_id = string_field(message, "connId");
  auto data = message.find("data");
  if (!conn_id || data == message.end() || !data->is_object()) return send_error(conn, "参数无效");
  auto route = routes_.find(*conn_id);
  // The sender gets a bye for a route it does not belong to, so it ends that session.
  if (route == routes_.end() || (route->second.viewer != self && route->second.host != self))
    return send(conn, Json{{"type", "bye"}, {"connId", *conn_id}, {"reason", "invalid"}});
  const std::string& peer = route->second.viewer == self ? route->second.host : route->second.viewer;
  ConnId peer_conn = connection_of(peer);
  // The route ends with the peer's absence.
  if (peer_conn == 0) {
    routes_.erase(route);
    return send(conn, Json{{"type", "bye"}, {"connId", *conn_id}, {"reason", "peer-offline"}});
  }
  send(peer_conn, Json{{"type", "signal"}, {"connId", *conn_id}, {"from", self}, {"data", *data}});
}

void Registry::handle_bye(const std::string& self, const Json& message) {
  const auto* conn_id = string_field(message, "connId");
  if (!conn_id) return;
  auto route = routes_.find(*conn_id);
  // Only one of the route's two devices can end it.
  if (route == routes_.end() || (route->second.viewer != self && route->second.host != self)) return;
  std::string peer = route->second.viewer == self ? route->second.host : route->second.viewer;
  routes_.erase(route);
  // When the peer is offline, connection_of gives 0 and send drops the bye.
  send(connection_of(peer),
       Json{{"type", "bye"}, {"connId", *conn_id}, {"reason", string_or(message, "reason", "closed")}, {"from", self}});
}

void Registry::handle_session_active(const std::string& self, const Json& message) {
  const auto* conn_id = string_field(message, "connId");
  if (!conn_id) return;
  auto route = routes_.find(*conn_id);
  // Only the host can mark a session active; a viewer's claim is ignored.
  if (route != routes_.end() && route->second.host == self) route->second.active = true;
}

void Registry::drop_routes_of(const std::string& device_id) {
  // Collected first and sent after the loop, so sends never run while routes_ is being erased
  // from.
  std::vector<std::pair<std::string, std::string>> ended;  // connId, the other device
  for (auto it = routes_.begin(); it != routes_.end();) {
    if (it->second.viewer == device_id || it->second.host == device_id) {
      ended.emplace_back(it->first, it->second.viewer == device_id ? it->second.host : it->second.viewer);
      it = routes_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [conn_id, peer] : ended)
    send(connection_of(peer), Json{{"type", "bye"}, {"connId", conn_id}, {"reason", "peer-offline"}});
}

std::string Registry::new_device_id() const {
  // Retries until the ID is unused, offline devices' kept IDs included.
  while (true) {
    std::string id = random_device_id();
    if (!devices_.contains(id)) return id;
  }
}

}  // namespace molvex_tools
