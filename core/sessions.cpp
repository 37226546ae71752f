/*
 * Keeps the two session tables in step with the page, the shell and the signalling link. Lookups
 * scan by connection or window. Page messages pass the flight limit and are charged, or queued
 * until the page subscribes. The close functions end a record once, telling page, shell and peer:
 * incoming records are removed as they end, while outgoing ones stay ended.
 */
#include "core/sessions.hpp"

#include <utility>

#include "core/auth/spake.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/auth/random.hpp"

namespace molvex_core {
namespace {

constexpr std::string_view kSessionsLog = "molvex_core::session";
// Once this many host sessions are active, a newly accepted one is refused as busy.
constexpr std::size_t kMaxActiveHostSessions = 3;

std::string reason_or_closed(std::string_view reason) {
  return reason.empty() ? std::string("closed") : std::string(reason);
}

// To the page once it listens, else into the record's queue until it does.
void page_hand_over(CoreState& state, OutgoingSession& s, Json message, std::size_t weight) {
  // A subscribed page gets the message now, with a charge on its current flight held until the
  // last copy of the charge goes; otherwise it waits in the queue, and any past kMaxPageQueue is
  // dropped.
  if (s.subscribed) {
    auto charge = std::make_shared<const PageCharge>(s.page_flight, weight);
    push_ui_event(state, ui::SessionSignal{s.window_label, std::move(message), std::move(charge)});
  } else if (s.page_queue.size() < kMaxPageQueue) {
    s.page_queue.push_back(std::move(message));
    s.page_queue_bytes += weight;
  }
}

}  // namespace

OutgoingSession new_outgoing_session(std::string conn_id, std::string peer_id) {
  OutgoingSession s;
  // Built from the first conn_id, so the label survives a reconnect that changes conn_id.
  s.window_label = "viewer-" + conn_id;
  s.conn_id = std::move(conn_id);
  s.peer_id = std::move(peer_id);
  return s;
}

std::optional<std::size_t> outgoing_find(const std::vector<OutgoingSession>& outgoing, std::string_view conn_id) {
  for (std::size_t i = 0; i < outgoing.size(); ++i) {
    if (outgoing[i].conn_id == conn_id) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> outgoing_index_by_window(const std::vector<OutgoingSession>& outgoing,
                                                    std::string_view label) {
  for (std::size_t i = 0; i < outgoing.size(); ++i) {
    if (outgoing[i].window_label == label) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> incoming_find(const std::vector<IncomingSession>& incoming, std::string_view conn_id) {
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    if (incoming[i].conn_id == conn_id) return i;
  }
  return std::nullopt;
}

// Erasing shifts every later record down, so indexes taken before this no longer name the same
// session.
IncomingSession incoming_remove(std::vector<IncomingSession>& incoming, std::size_t index) {
  IncomingSession record = std::move(incoming[index]);
  incoming.erase(incoming.begin() + static_cast<std::ptrdiff_t>(index));
  return record;
}

bool pending_request_of_peer(const IncomingSession& record, std::string_view peer_id) {
  return record.peer_id == peer_id && record.state == IncomingState::challenged;
}

void send_bye(CoreState& state, std::string_view conn_id, std::string_view reason) {
  Json message = Json::object();
  message["type"] = "bye";
  message["connId"] = std::string(conn_id);
  message["reason"] = reason_or_closed(reason);
  // When the link cannot send, the bye waits in pending_byes, up to kMaxPendingByes; any beyond
  // that are dropped.
  if (state.signal_link.send(message)) return;
  if (state.pending_byes.size() < kMaxPendingByes) state.pending_byes.push_back(std::move(message));
}

void signal_send_envelope(const SignalLink& link, std::string_view conn_id, Json data) {
  Json message = Json::object();
  message["type"] = "signal";
  message["connId"] = std::string(conn_id);
  message["data"] = std::move(data);
  (void)link.send(message);
}

// Unlike outgoing_relay_msg this skips the flight limit, so a bye, the native switch and the
// replayed queue are not refused by it.
void outgoing_buffer_msg(CoreState& state, std::string_view conn_id, Json message) {
  auto i = outgoing_find(state.outgoing, conn_id);
  if (!i) return;
  const std::size_t weight = page_message_weight(message);
  page_hand_over(state, state.outgoing[*i], std::move(message), weight);
}

bool outgoing_relay_msg(CoreState& state, std::size_t index, Json message) {
  OutgoingSession& s = state.outgoing[index];
  const std::size_t weight = page_message_weight(message);
  // Counts what the page holds plus what waits for it: with 150 in flight, 49 queued still fits
  // and 50 queued does not; the byte check includes the new message's weight.
  const bool room = s.page_flight->messages() + s.page_queue.size() < kPageFlightMessages &&
                    s.page_flight->bytes() + s.page_queue_bytes + weight <= kPageFlightBytes;
  if (!room) {
    // Logged once per record, so a flood gives one warning.
    if (!std::exchange(s.page_drops_logged, true))
      log::warn(kSessionsLog, "[session] 对端消息超出页面的处理能力，多出的已丢弃 {}", s.conn_id);
    return false;
  }
  page_hand_over(state, s, std::move(message), weight);
  return true;
}

void session_subscribe(CoreState& state, std::size_t index) {
  OutgoingSession& s = state.outgoing[index];
  // Set before replaying, so each queued message goes straight to the page with a charge, in its
  // original order.
  s.subscribed = true;
  std::deque<Json> held;
  held.swap(s.page_queue);
  s.page_queue_bytes = 0;
  const std::string conn_id = s.conn_id;
  for (Json& message : held) outgoing_buffer_msg(state, conn_id, std::move(message));
}

void outgoing_drop_native(CoreState& state, std::size_t index) {
  OutgoingSession& s = state.outgoing[index];
  if (!s.native) return;
  s.native.reset();
  push_ui_event(state, ui::NativeClose{s.window_label, s.conn_id});
}

void outgoing_close(CoreState& state, std::string_view conn_id, std::string_view reason, bool notify_page) {
  auto i = outgoing_find(state.outgoing, conn_id);
  // Ending happens once: an unknown or already ended record is left alone, and the record stays in
  // the table.
  if (!i || state.outgoing[*i].state == OutgoingState::ended) return;
  state.outgoing[*i].state = OutgoingState::ended;
  outgoing_drop_native(state, *i);
  if (notify_page) {
    Json message = Json::object();
    message["kind"] = "bye";
    message["reason"] = reason_or_closed(reason);
    // The bye takes the path without the flight check, so a full flight does not keep the page
    // from learning the session ended.
    outgoing_buffer_msg(state, conn_id, std::move(message));
  }
  push_ui_event(state, ui::StateChanged{});
}

bool is_tamper_reason(std::string_view reason) { return reason == "insecure" || reason == "bad-description"; }

void incoming_close(CoreState& state, std::string_view conn_id, std::string_view reason, bool bye) {
  auto i = incoming_find(state.incoming, conn_id);
  if (!i || state.incoming[*i].state == IncomingState::ended) return;
  // Copy: conn_id may point into the record that is removed below.
  const std::string id(conn_id);
  const IncomingState previous = state.incoming[*i].state;
  // Only a verified session gets this far: its descriptions are what the checks refused.
  const bool tampered = previous == IncomingState::active && is_tamper_reason(reason);
  // Built before removal: the name with the formatted ID in brackets, or the ID alone.
  const std::string who = state.incoming[*i].peer_name.empty()
                              ? format_device_id(state.incoming[*i].peer_id)
                              : state.incoming[*i].peer_name + "（" + format_device_id(state.incoming[*i].peer_id) + "）";
  state.incoming[*i].state = IncomingState::ended;
  // Only a record still waiting for the local user has a question open in the shell to cancel.
  if (previous == IncomingState::awaiting_confirm) push_ui_event(state, ui::ConfirmCancelled{id});
  if (bye) send_bye(state, id, reason);
  // From here the index is stale; everything below uses the copied id.
  incoming_remove(state.incoming, *i);
  if (previous == IncomingState::active) {
    push_ui_event(state, ui::HostStop{id});
    // The temporary code is regenerated only after a session that had become active, and only when
    // configured.
    if (state.store.config.refresh_after_session) (void)refresh_temp_code(state);
  }
  emit_host_sessions(state);
  push_ui_event(state, ui::StateChanged{});
  if (!tampered) {
    log::info(kSessionsLog, "[session] 被控会话结束 {} {}", id, reason);
    return;
  }
  // Whichever side caught it, the user of this machine is told, not just the log.
  log::warn(kSessionsLog, "[session] 连接信息校验失败，被控会话已中止 {} {}（网络或信令服务器可能在篡改）", id, reason);
  push_ui_event(state, ui::MainToast{"与设备 " + who + " 的远程会话已中止：连接信息校验失败，可能是网络或信令服务器在干扰",
                                     "error"});
}

std::vector<Json> host_sessions_collect(const std::vector<IncomingSession>& incoming) {
  std::vector<Json> list;
  for (const IncomingSession& s : incoming) {
    // Listed only once active with media connected; challenged or confirming peers are not shown.
    if (s.state != IncomingState::active || !s.media_connected) continue;
    Json e = Json::object();
    e["connId"] = s.conn_id;
    e["peerId"] = s.peer_id;
    e["peerName"] = s.peer_name;
    e["peerPlatform"] = s.peer_platform;
    e["startedAt"] = s.started_at;
    list.push_back(std::move(e));
  }
  return list;
}

void emit_host_sessions(CoreState& state) {
  push_ui_event(state, ui::HostSessions{host_sessions_collect(state.incoming)});
}

std::string refresh_temp_code(CoreState& state) {
  state.store.config.temp_code = auth::gen_temp_code();
  (void)store_save_config(state.store);
  return state.store.config.temp_code;
}

void end_all_sessions(CoreState& state, std::string_view reason, bool bye) {
  // Ids are collected first because closing removes incoming records while the tables would be
  // iterated.
  std::vector<std::string> outgoing_ids, incoming_ids;
  for (const auto& s : state.outgoing) {
    if (s.state != OutgoingState::ended) outgoing_ids.push_back(s.conn_id);
  }
  for (const auto& s : state.incoming) incoming_ids.push_back(s.conn_id);
  for (const auto& id : outgoing_ids) {
    // outgoing_close tells only the page, so the host's bye is sent here; incoming_close sends its
    // own.
    if (bye) send_bye(state, id, reason);
    outgoing_close(state, id, reason, true);
  }
  for (const auto& id : incoming_ids) incoming_close(state, id, reason, bye);
}

void session_disconnect_hosts(CoreState& state, std::string_view target) {
  // A single id is closed in any state; all closes only active sessions.
  if (target != "all") {
    incoming_close(state, target, "host-disconnected", true);
    return;
  }
  std::vector<std::string> ids;
  for (const auto& s : state.incoming) {
    if (s.state == IncomingState::active) ids.push_back(s.conn_id);
  }
  for (const auto& id : ids) incoming_close(state, id, "host-disconnected", true);
}

void session_send_auth_reject(CoreState& state, std::string_view conn_id, std::string_view reason) {
  Json message = Json::object();
  message["kind"] = "auth-result";
  message["ok"] = false;
  message["reason"] = std::string(reason);
  signal_send_envelope(state.signal_link, conn_id, std::move(message));
  // The refusal goes out before the bye that incoming_close sends with the same reason.
  incoming_close(state, conn_id, reason, true);
}

void incoming_answer(CoreState& state, std::string_view conn_id, std::uint64_t generation, bool accepted) {
  auto i = incoming_find(state.incoming, conn_id);
  if (!i) return;
  IncomingSession& s = state.incoming[*i];
  // An answer to an earlier question, or one arriving after the record moved on, fails this check
  // and is ignored.
  if (s.state != IncomingState::awaiting_confirm || s.confirm_generation != generation) return;
  std::optional<auth::VerifiedAuth> verified;
  verified.swap(s.pending_auth);
  if (!accepted) {
    // Back to Challenged first, so the end queues no ConfirmCancelled.
    s.state = IncomingState::challenged;
    session_send_auth_reject(state, conn_id, "rejected");
    return;
  }
  // Remote control and the busy limit are checked when the user accepts, not when the question was
  // asked.
  if (!state.store.config.allow_remote) {
    session_send_auth_reject(state, conn_id, "disabled");
    return;
  }
  std::size_t active = 0;
  // With 3 other sessions active the count reaches kMaxActiveHostSessions and this one is refused
  // as busy; this record is awaiting_confirm, so it is not counted.
  for (const auto& other : state.incoming) active += other.state == IncomingState::active;
  if (active >= kMaxActiveHostSessions) {
    session_send_auth_reject(state, conn_id, "busy");
    return;
  }
  if (verified) session_accept_host_auth(state, conn_id, *verified);
}

void session_accept_host_auth(CoreState& state, std::string_view conn_id, const auth::VerifiedAuth& verified) {
  auto i = incoming_find(state.incoming, conn_id);
  if (!i) return;
  IncomingSession& s = state.incoming[*i];
  // State, key and start time are set before anything is sent, so later messages of this session
  // find it active.
  s.state = IncomingState::active;
  s.session_key = verified.key;
  s.started_at = state.clock->now_ms();
  const std::string id(conn_id);
  const std::string mode(auth::auth_mode_name(verified.mode));
  Json result = Json::object();
  result["kind"] = "auth-result";
  result["ok"] = true;
  result["via"] = mode;
  result["matched"] = mode;
  result["confirm"] = auth::host_confirm_tag(verified.key);
  signal_send_envelope(state.signal_link, id, std::move(result));
  Json active = Json::object();
  active["type"] = "session-active";
  active["connId"] = id;
  (void)state.signal_link.send(active);
  log::info(kSessionsLog, "[session] 被控会话已建立 {} 来自 {} via {}", id, format_device_id(s.peer_id), mode);
  push_ui_event(state, ui::HostStart{id, s.peer_id, s.peer_platform, state.store.config.default_quality,
                                     state.signal_link.ice_servers()});
  push_ui_event(state, ui::StateChanged{});
}

bool session_send_presence(CoreState& state) {
  // Nothing is sent while the link is down; the registered variant omits this check.
  if (!state.signal_link.is_connected()) return false;
  return session_send_presence_registered(state);
}

bool session_send_presence_registered(CoreState& state) {
  const auto& devices = state.store.config.devices;
  if (devices.empty()) return false;
  Json ids = Json::array();
  for (std::size_t i = 0; i < devices.size() && i < kMaxDevices; ++i) ids.push_back(devices[i].id);
  Json message = Json::object();
  message["type"] = "presence";
  message["ids"] = std::move(ids);
  return state.signal_link.send(message);
}

}  // namespace molvex_core
