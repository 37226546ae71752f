/*
 * Turns signalling client events into core state changes. core_signal_event_task pops each event,
 * locks the core and dispatches on its kind. A drop of the connection ends sessions still being
 * verified. A registration stores the issued identity and resends queued byes and active-session
 * notices. A server message goes to signal_handle_message, which routes by its string "type" and
 * passes relayed "signal" traffic to signal_routing. The task ends when the queue closes or the
 * core is gone.
 */
#include "core/signal_loop.hpp"

#include "core/base/json_read.hpp"

#include <set>
#include <string_view>

#include <boost/asio/use_awaitable.hpp>

#include "core/app_state.hpp"
#include "core/base/layout_controls.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/host_verify.hpp"
#include "core/sessions.hpp"
#include "core/signal_routing.hpp"

namespace molvex_core {
namespace {

constexpr std::string_view kLogRuntime = "molvex_core::runtime";
constexpr std::string_view kLogSession = "molvex_core::session";

// An absent or non-string member gives the empty string, so a missing connId is looked up as "".
std::string str_or_empty(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A value the server sent, as JSON text (a string keeps its quotes, so any kind of value shows),
// without layout controls and clipped: it goes to the log as it came.
std::string json_text_for_log(const Json* value) {
  if (!value) return {};
  // error_handler_t::replace keeps dump from throwing on invalid UTF-8 sent by the server.
  return clip_utf16(strip_layout_controls(value->dump(-1, ' ', false, Json::error_handler_t::replace)), 200);
}

// The link went down: requests still being verified cannot finish; running sessions carry on.
void end_pending_on_offline(CoreState& state) {
  // The IDs are collected first, so the loops do not walk the session lists while the close calls
  // below act on them.
  std::vector<std::string> out_ids, in_ids;
  for (const auto& s : state.outgoing) {
    // Only outgoing sessions still connecting or challenged are ended; sessions past verification
    // keep running.
    if (s.state == OutgoingState::connecting || s.state == OutgoingState::challenged) out_ids.push_back(s.conn_id);
  }
  for (const auto& s : state.incoming) {
    // Every incoming session that is not yet active is ended.
    if (s.state != IncomingState::active) in_ids.push_back(s.conn_id);
  }
  for (const auto& id : out_ids) {
    // The viewer gets a connect-error with reason server-offline before the close, as it would
    // from a server connect-error further down.
    outgoing_buffer_msg(state, id, Json{{"kind", "connect-error"}, {"reason", "server-offline"}});
    outgoing_close(state, id, "server-offline", false);
  }
  for (const auto& id : in_ids) incoming_close(state, id, "server-offline", false);
}

void handle_registered(CoreState& state, const signal_event::Registered& r) {
  Config& c = state.store.config;
  // A malformed pair is logged and ignored, and the byes and notices below are then not sent
  // either.
  if (!is_device_id(r.device_id) || !is_device_key(r.device_key)) {
    log::error(kLogRuntime, "[main] 服务器分配的设备 ID 或密钥格式不对，未保存");
    return;
  }
  // The config is saved only on a change, so a repeat registration with the same pair writes
  // nothing.
  if (c.device_id != r.device_id || c.device_key != r.device_key) {
    c.device_id = r.device_id;
    c.device_key = r.device_key;
    (void)store_save_config(state.store);
  }
  log::info(kLogRuntime, "[main] 已注册，设备 ID {}", r.device_id);
  std::vector<Json> byes;
  // The pending list is swapped out before sending, so it ends up empty; a bye whose send fails is
  // dropped, not queued again.
  byes.swap(state.pending_byes);
  for (const Json& bye : byes) (void)state.signal_link.send(bye);
  // Each active incoming session is announced again on the new registration.
  for (const auto& s : state.incoming) {
    if (s.state != IncomingState::active) continue;
    Json m = Json::object();
    m["type"] = "session-active";
    m["connId"] = s.conn_id;
    (void)state.signal_link.send(m);
  }
  (void)session_send_presence_registered(state);
}

}  // namespace

void signal_handle_message(CoreState& state, const Json& message) {
  // Relayed parts are copied and serialised further on, which recurses: nothing too deep goes in.
  if (!json_within_depth(message)) return;
  const Json* type_value = json_member(message, "type");
  if (!type_value || !type_value->is_string()) return;
  const auto& type = type_value->get_ref<const std::string&>();
  if (type == "bye") {
    // The empty check below also turns a present but empty reason into peer-closed.
    std::string reason = json_str_clipped(message, "reason", 64, "peer-closed");
    if (reason.empty()) reason = "peer-closed";
    const std::string conn_id = str_or_empty(message, "connId");
    // A relayed bye names its sender like any relayed message: only the session's peer ends it.
    const Json* from = json_member(message, "from");
    // Outgoing sessions are searched first; a connId in neither list is ignored.
    if (auto i = outgoing_find(state.outgoing, conn_id)) {
      if (signal_from_matches(from, state.outgoing[*i].peer_id)) outgoing_close(state, conn_id, reason, true);
    } else if (auto j = incoming_find(state.incoming, conn_id)) {
      if (signal_from_matches(from, state.incoming[*j].peer_id)) incoming_close(state, conn_id, reason, false);
    }
  } else if (type == "error") {
    log::warn(kLogSession, "[session] 服务器错误：{}", json_text_for_log(json_member(message, "message")));
  } else if (type == "kicked") {
    end_all_sessions(state, "kicked", false);
  } else if (type == "presence") {
    const Json* online = json_member(message, "online");
    if (!online || !online->is_object()) return;
    // Only the devices in the list are asked about and shown: anything else the server names is
    // not kept, and devices removed from the list drop out here.
    std::set<std::string_view> listed;
    // The set holds views into the config's device IDs, so it is only used while the lock keeps
    // the list unchanged.
    for (const Device& d : state.store.config.devices) listed.insert(d.id);
    std::erase_if(state.presence, [&](const auto& entry) { return !listed.contains(entry.first); });
    for (const auto& [key, value] : online->items()) {
      if (!listed.contains(key)) continue;
      // Anything but a true boolean counts as offline; for example 1 or "yes" store false.
      state.presence[key] = value.is_boolean() && value.get<bool>();
    }
    // The event is pushed even when no presence value changed.
    push_ui_event(state, ui::DevicesChanged{});
  } else if (type == "connect-error") {
    const std::string conn_id = str_or_empty(message, "connId");
    auto i = outgoing_find(state.outgoing, conn_id);
    // A connect-error for an unknown or already ended session is ignored.
    if (!i || state.outgoing[*i].state == OutgoingState::ended) return;
    std::string reason = json_str_clipped(message, "reason", 32, "invalid");
    outgoing_buffer_msg(state, conn_id, Json{{"kind", "connect-error"}, {"reason", reason}});
    outgoing_close(state, conn_id, reason, false);
  } else if (type == "signal") {
    session_handle_signal(state, message);
  } else if (type == "incoming") {
    session_handle_incoming(state, message);
  }
}

boost::asio::awaitable<void> core_signal_event_task(std::weak_ptr<CoreInner> weak,
                                                    std::shared_ptr<MpscQueue<SignalEvent>> events) {
  // This holds the previous Status, so only a change from connected to disconnected ends pending
  // sessions; a first disconnected status does nothing.
  bool was_connected = false;
  for (;;) {
    std::optional<SignalEvent> event = co_await events->async_pop(boost::asio::use_awaitable);
    // An empty pop means the queue was closed.
    if (!event) co_return;
    // The core is locked only per event, so the task does not keep it alive while waiting.
    Core core = weak.lock();
    if (!core) co_return;
    if (auto* status = std::get_if<signal_event::Status>(&*event)) {
      if (was_connected && !status->connected) {
        log::info(kLogRuntime, "[main] 信令离线 {}", status->error.value_or(""));
        CoreLock lock(core);
        end_pending_on_offline(*lock);
      }
      was_connected = status->connected;
      // Every Status publishes the state, because the flag or error text shown may have changed.
      request_state_publish(core);
    } else if (auto* registered = std::get_if<signal_event::Registered>(&*event)) {
      {
        // The block ends the lock before request_state_publish, which takes the core, not the
        // locked state.
        CoreLock lock(core);
        handle_registered(*lock, *registered);
      }
      request_state_publish(core);
    } else if (auto* m = std::get_if<signal_event::Message>(&*event)) {
      CoreLock lock(core);
      signal_handle_message(*lock, m->message);
    }
  }
}

}  // namespace molvex_core
