/*
 * Implements the in-process relay. client() hands the core a starter that only records the
 * client's shared state and command queue. bring_online registers a client and attaches an
 * outgoing queue, and pump drains each queue, records every message and acts on it for online
 * clients. Routes pair a connId with its viewer and host indexes: connect creates one and bye
 * removes it. Answers go straight onto the recipient's event queue, all under the one mutex.
 */
#include "core/testing/loopback_relay.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace molvex_core::testing {
namespace {

std::string str_of(const Json& m, std::string_view key) {
  const Json* v = json_member(m, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

LoopbackRelay::Client& LoopbackRelay::at(std::size_t index) {
  // The list grows on demand, so any index can be used before its client starts; new slots are
  // empty and offline.
  if (clients_.size() <= index) clients_.resize(index + 1);
  return clients_[index];
}

SignalTaskStarter LoopbackRelay::client(std::size_t index) {
  // No task is spawned: the executor is ignored and the relay itself plays the connection.
  return [this, index](const boost::asio::any_io_executor&, std::shared_ptr<SignalShared> shared, std::shared_ptr<MpscQueue<SignalCommand>> commands) {
    std::lock_guard lock(mutex_);
    Client& c = at(index);
    c.shared = std::move(shared);
    c.commands = std::move(commands);
  };
}

void LoopbackRelay::bring_online(std::size_t index) {
  std::shared_ptr<SignalShared> shared;
  {
    std::lock_guard lock(mutex_);
    shared = at(index).shared;
  }
  // Nothing is registered before the core has called the starter.
  if (!shared) return;
  // Read outside the relay's lock: it takes the core's.
  RegisterInfo info = shared->register_info ? shared->register_info() : RegisterInfo{};
  signal_event::Registered registered;
  {
    std::lock_guard lock(mutex_);
    Client& c = at(index);
    c.name = info.name;
    c.platform = info.platform;
    if (c.id.empty()) {
      // The ID is issued only once, so a client keeps it over reconnects; for example, index 1
      // gives 100001112, and the key is the same number zero-padded to 32 digits.
      c.id = fmt::format("{:09}", 100000001 + index * 1111);
      c.key = fmt::format("{:032}", 100000001 + index * 1111);  // 32 hexadecimal digits, as a server issues
    }
    // A fresh queue is made on every bring_online, replacing the one take_offline closed.
    c.outgoing = std::make_shared<MpscQueue<std::string>>();
    {
      std::lock_guard out_lock(shared->outgoing_mutex);
      shared->outgoing_tx = c.outgoing;
    }
    c.online = true;
    registered = {c.id, c.key};
  }
  // Registered is pushed before the status, outside the relay lock, so the core stores its ID
  // before seeing the connected Status.
  shared->event_tx->push(registered);
  signal_set_status(*shared, true, std::nullopt);
}

void LoopbackRelay::take_offline(std::size_t index, std::optional<std::string> error) {
  std::shared_ptr<SignalShared> shared;
  {
    std::lock_guard lock(mutex_);
    Client& c = at(index);
    shared = c.shared;
    c.online = false;
    if (c.outgoing) c.outgoing->close();
  }
  if (!shared) return;
  {
    std::lock_guard out_lock(shared->outgoing_mutex);
    // With the queue detached, the core's signal_send returns false from here on.
    shared->outgoing_tx.reset();
  }
  // If the client was connected, the core ends its sessions still being verified when this Status
  // arrives.
  signal_set_status(*shared, false, std::move(error));
}

void LoopbackRelay::server_push(std::size_t index, const Json& message) {
  std::lock_guard lock(mutex_);
  deliver(index, message);
}

std::vector<Json> LoopbackRelay::received(std::size_t index) {
  std::lock_guard lock(mutex_);
  return at(index).received;
}

std::string LoopbackRelay::device_id(std::size_t index) {
  std::lock_guard lock(mutex_);
  return at(index).id;
}

std::size_t LoopbackRelay::pump() {
  std::lock_guard lock(mutex_);
  std::size_t handled = 0;
  for (std::size_t i = 0; i < clients_.size(); ++i) {
    auto outgoing = clients_[i].outgoing;
    if (!outgoing) continue;
    while (auto text = outgoing->try_pop()) {
      // Parsing without exceptions: bad text becomes a discarded value, which is still recorded.
      Json message = Json::parse(*text, nullptr, false);
      clients_[i].received.push_back(message);
      // Messages sent while offline are recorded but not acted on.
      if (clients_[i].online) handle(i, message);
      ++handled;
    }
  }
  return handled;
}

void LoopbackRelay::deliver(std::size_t index, Json message) {
  Client& c = at(index);
  // The message is dropped when the client never started.
  if (c.shared && c.shared->event_tx) c.shared->event_tx->push(signal_event::Message{std::move(message)});
}

std::optional<std::size_t> LoopbackRelay::online_client(const std::string& id) {
  for (std::size_t i = 0; i < clients_.size(); ++i) {
    if (clients_[i].online && clients_[i].id == id) return i;
  }
  return std::nullopt;
}

void LoopbackRelay::handle(std::size_t from, const Json& message) {
  const std::string type = str_of(message, "type");
  const std::string conn_id = str_of(message, "connId");
  // There is at most one route per connId, because connect refuses a connId that is already
  // routed.
  auto route = std::find_if(routes_.begin(), routes_.end(), [&](const auto& r) { return r.first == conn_id; });
  auto other_end = [&]() -> std::optional<std::size_t> {
    if (route == routes_.end()) return std::nullopt;
    // The sender must be one end of the route; a message from any other client finds no other end
    // and is dropped.
    if (route->second.viewer == from) return route->second.host;
    if (route->second.host == from) return route->second.viewer;
    return std::nullopt;
  };
  if (type == "connect") {
    const std::string target = str_of(message, "targetId");
    auto host = online_client(target);
    // This refuses self, offline targets and reused connIds; for example, a reused connId to an
    // online host answers invalid, and a self target answers self even when online.
    if (target == clients_[from].id || !host || route != routes_.end()) {
      const char* reason = target == clients_[from].id ? "self" : (host ? "invalid" : "offline");
      deliver(from, Json{{"type", "connect-error"}, {"connId", conn_id}, {"reason", reason}});
      return;
    }
    routes_.emplace_back(conn_id, Route{from, *host});
    deliver(*host, Json{{"type", "incoming"},
                        {"connId", conn_id},
                        {"from", clients_[from].id},
                        {"fromName", clients_[from].name},
                        {"fromPlatform", clients_[from].platform}});
  } else if (type == "signal") {
    auto to = other_end();
    if (!to || !clients_[*to].online) return;
    const Json* data = json_member(message, "data");
    // "from" is stamped by the relay, not taken from the sender's message; a missing data field is
    // sent as null.
    deliver(*to, Json{{"type", "signal"}, {"connId", conn_id}, {"from", clients_[from].id}, {"data", data ? *data : Json()}});
  } else if (type == "bye") {
    auto to = other_end();
    // A bye reaches the other end even when it is offline, and the route is then removed.
    if (!to) return;
    const Json* reason = json_member(message, "reason");
    deliver(*to, Json{{"type", "bye"}, {"connId", conn_id}, {"reason", reason ? *reason : Json()}});
    routes_.erase(route);
  } else if (type == "presence") {
    Json online = Json::object();
    if (const Json* ids = json_member(message, "ids"); ids && ids->is_array()) {
      for (const Json& id : *ids) {
        // Non-string IDs are skipped; each string maps to whether an online client has that ID.
        if (id.is_string()) online[id.get<std::string>()] = online_client(id.get<std::string>()).has_value();
      }
    }
    deliver(from, Json{{"type", "presence"}, {"online", std::move(online)}});
  }
  // "session-active" and anything else: only recorded.
}

}  // namespace molvex_core::testing
