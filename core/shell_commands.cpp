/*
 * Carries out the shell's commands against the core. Each one takes the core lock only for its own
 * work, finds the outgoing session by window label (or an incoming one by connection ID) and hands
 * off to the session functions. Page arguments are checked for type and UTF-16 length, mostly
 * before the lock is taken. An index into state.outgoing is used only while that lock is held,
 * because on_page_load moves a record to the end of the vector and on_viewer_destroyed erases one.
 * Native viewer reports must match both the label and the window's current connection ID, so
 * reports about a retired connection are ignored.
 */
#include "core/shell_commands.hpp"

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/rtc_relay.hpp"
#include "core/sessions.hpp"
#include "core/viewer_connect.hpp"
#include "core/viewer_verify.hpp"

namespace molvex_core {
namespace {

// Counts sessions that are connecting or challenged; once five are pending, a new connect is
// refused.
constexpr std::size_t kMaxPendingOutgoing = 5;
// A reason that is over 64 UTF-16 units, empty or not a string becomes "closed".
constexpr std::size_t kMaxReasonUnits = 64;

// No error gives {"ok":true}; an error gives ok false along with its text.
Json connect_answer(std::optional<std::string_view> error) {
  Json out = Json::object();
  out["ok"] = !error.has_value();
  if (error) out["error"] = std::string(*error);
  return out;
}

std::string reason_or_closed(const Json& v) {
  if (v.is_string() && utf16_length(v.get_ref<const std::string&>()) <= kMaxReasonUnits) {
    const auto& text = v.get_ref<const std::string&>();
    if (!text.empty()) return text;
  }
  return "closed";
}

// Without a known name this gives "设备 " plus the formatted ID; with one, the name follows in
// full-width parentheses.
std::string display_name(const OutgoingSession& s) {
  if (s.peer_name.empty()) return fmt::format("设备 {}", format_device_id(s.peer_id));
  return fmt::format("设备 {}（{}）", format_device_id(s.peer_id), s.peer_name);
}

}  // namespace

Json cmd_app_connect(const Core& core, const Json& v) {
  constexpr std::string_view kBadId = "设备 ID 应为 9 位数字";
  // The raw string is capped at 32 units before whitespace is stripped; what remains must then be
  // a device ID.
  if (!v.is_string() || utf16_length(v.get_ref<const std::string&>()) > 32) return connect_answer(kBadId);
  const std::string target = strip_js_whitespace(v.get_ref<const std::string&>());
  if (!is_device_id(target)) return connect_answer(kBadId);
  CoreLock lock(core);
  CoreState& state = *lock;
  if (state.store.config.device_id == target) return connect_answer("不能远程控制本机");
  if (!state.signal_link.is_connected()) return connect_answer("尚未连接到服务器，请稍后再试");
  std::size_t pending = 0;
  for (const auto& s : state.outgoing) {
    // A session with this peer that has not ended is reused: its window is focused and the answer
    // is ok, so no second window opens.
    if (s.peer_id == target && s.state != OutgoingState::ended) {
      push_ui_event(state, ui::FocusWindow{s.window_label});
      return connect_answer(std::nullopt);
    }
    pending += s.state == OutgoingState::connecting || s.state == OutgoingState::challenged;
  }
  if (pending >= kMaxPendingOutgoing) return connect_answer("同时发起的连接过多，请稍后再试");
  OutgoingSession s = new_outgoing_session(new_conn_id(), target);
  // A remembered device supplies the name and platform shown in the new session.
  if (const Device* d = store_find_device(state.store, target)) {
    s.peer_name = d->name;
    s.peer_platform = d->platform;
  }
  // The IDs are copied before the record is moved into the vector.
  const std::string conn_id = s.conn_id, label = s.window_label;
  state.outgoing.push_back(std::move(s));
  push_ui_event(state, ui::OpenViewer{label, conn_id, target, fmt::format("远程控制 {}", format_device_id(target))});
  session_start_connect(state, conn_id);
  return connect_answer(std::nullopt);
}

bool cmd_app_retry_server(const Core& core) {
  bool online = false;
  {
    CoreLock lock(core);
    // is_connected is checked before it is called; an empty one counts as offline.
    online = lock->signal_link.is_connected && lock->signal_link.is_connected();
  }
  // A reconnect restarts the attempt with the backoff back at its start; a live link is left alone.
  if (online || !core->signal_cmd_tx) return false;
  // With no command channel the answer is false; otherwise it is whatever the push returns.
  return core->signal_cmd_tx->push(SignalCommand::reconnect);
}

void page_subscribe(const Core& core, std::string_view label) {
  CoreLock lock(core);
  if (auto i = outgoing_index_by_window(lock->outgoing, label)) session_subscribe(*lock, *i);
}

void viewer_submit_code(const Core& core, std::string_view label, const Json& v, const Json& remember) {
  if (!v.is_string()) return;
  const auto& code = v.get_ref<const std::string&>();
  // A code over kMaxCodeUnits or made only of whitespace is dropped without any reply.
  if (utf16_length(code) > kMaxCodeUnits || trim_js_whitespace(code).empty()) return;
  CoreLock lock(core);
  // Remember is on only for a JSON boolean true.
  session_submit_code(*lock, label, code, remember.is_boolean() && remember.get<bool>());
}

void session_send_signal(const Core& core, std::string_view label, const Json& v) {
  CoreLock lock(core);
  CoreState& state = *lock;
  auto i = outgoing_index_by_window(state.outgoing, label);
  if (!i) return;
  if (state.outgoing[*i].native) {
    // Answers and candidates come from the native viewer itself; the page's copies would duplicate them.
    const std::string kind = json_str_clipped(v, "kind", 64, "");
    if (kind == "answer" || kind == "ice") return;
  }
  session_send_rtc(state, *i, v);
}

void viewer_remember(const Core& core, std::string_view label, const Json& v) {
  const Json* id = json_member(v, "id");
  if (!id || !id->is_string() || !is_device_id(id->get_ref<const std::string&>())) return;
  auto text_or_empty = [&](std::string_view key, std::size_t max) {
    const Json* value = json_member(v, key);
    // A value that is missing, not a string or too long becomes empty, and further down the
    // session's own name or platform is used in its place.
    if (!value || !value->is_string() || utf16_length(value->get_ref<const std::string&>()) > max) return std::string();
    return value->get<std::string>();
  };
  std::string name = text_or_empty("name", 200);
  std::string platform = text_or_empty("platform", 16);
  CoreLock lock(core);
  CoreState& state = *lock;
  auto i = outgoing_index_by_window(state.outgoing, label);
  // A device is saved only when the window's session is with that same peer.
  if (!i || state.outgoing[*i].peer_id != id->get_ref<const std::string&>()) return;
  const OutgoingSession& s = state.outgoing[*i];
  if (name.empty()) name = s.peer_name;
  if (platform.empty()) platform = s.peer_platform;
  const std::string peer = s.peer_id;
  // The store receives the current clock time in milliseconds, as a double.
  store_remember_device(state.store, peer, name, platform, static_cast<double>(state.clock->now_ms()));
  push_ui_event(state, ui::DevicesChanged{});
}

std::optional<std::string> cmd_viewer_close(const Core& core, std::string_view label, const Json& reason) {
  CoreLock lock(core);
  CoreState& state = *lock;
  auto i = outgoing_index_by_window(state.outgoing, label);
  if (!i) return std::nullopt;
  // The name is taken before session_viewer_close runs, because the close may change the record.
  std::string name = display_name(state.outgoing[*i]);
  session_viewer_close(state, label, reason_or_closed(reason));
  return name;
}

void cmd_viewer_ended(const Core& core, std::string_view label, const Json& reason_value) {
  CoreLock lock(core);
  CoreState& state = *lock;
  auto i = outgoing_index_by_window(state.outgoing, label);
  // An already ended session is ignored, so no second bye goes out.
  if (!i || state.outgoing[*i].state == OutgoingState::ended) return;
  const std::string conn_id = state.outgoing[*i].conn_id, reason = reason_or_closed(reason_value);
  send_bye(state, conn_id, reason);
  // notify_page is false because the page itself reported the end.
  outgoing_close(state, conn_id, reason, false);
}

void cmd_overlay_disconnect(const Core& core, const Json& v) {
  if (!v.is_string()) return;
  CoreLock lock(core);
  session_disconnect_hosts(*lock, v.get_ref<const std::string&>());
}

void on_page_load(const Core& core, std::string_view label, bool started) {
  CoreLock lock(core);
  CoreState& state = *lock;
  auto i = outgoing_index_by_window(state.outgoing, label);
  if (!i) return;
  // A finished load only counts loads; a starting load always clears the subscription, so held
  // messages wait for the new page.
  if (!started) {
    ++state.outgoing[*i].page_loads;
    return;
  }
  state.outgoing[*i].subscribed = false;
  if (state.outgoing[*i].page_loads == 0) return;  // the first load
  // A reload: the old connection is retired as the load starts, not when it finishes. Until then
  // messages of the old connection (a bye already on its way, say) would still match the record and
  // queue for the new page; under the new connection ID they find no session and are dropped.
  state.outgoing[*i].page_queue.clear();
  state.outgoing[*i].page_queue_bytes = 0;
  state.outgoing[*i].page_flight = std::make_shared<PageFlight>();  // the old page answers for nothing now
  if (state.outgoing[*i].state != OutgoingState::ended) {
    const std::string old_id = state.outgoing[*i].conn_id;
    // The old connection gets a bye only if it has not ended already.
    send_bye(state, old_id, "reconnect");
  }
  outgoing_drop_native(state, *i);
  // The record moves to the end of the vector under a fresh connection ID.
  OutgoingSession record = std::move(state.outgoing[*i]);
  state.outgoing.erase(state.outgoing.begin() + static_cast<std::ptrdiff_t>(*i));
  record.conn_id = new_conn_id();
  const std::string conn_id = record.conn_id;
  const bool online = state.signal_link.is_connected();
  // Offline, the record is marked ended and the page receives a connect-error of "server-offline"
  // in place of a connect attempt.
  if (!online) record.state = OutgoingState::ended;
  state.outgoing.push_back(std::move(record));
  if (online) {
    session_start_connect(state, conn_id);
  } else {
    outgoing_buffer_msg(state, conn_id, Json{{"kind", "connect-error"}, {"reason", "server-offline"}});
  }
  push_ui_event(state, ui::StateChanged{});
}

bool on_viewer_close_requested(const Core& core, std::string_view label) {
  CoreLock lock(core);
  CoreState& state = *lock;
  auto i = outgoing_index_by_window(state.outgoing, label);
  // A window without a session may close at once.
  if (!i) return true;
  OutgoingSession& s = state.outgoing[*i];
  if (s.state != OutgoingState::active || s.window_closing) return true;
  // The flag keeps a single question open; more close requests return false with no new dialog
  // until disconnect_confirm_answer clears it.
  if (!s.asking) {
    s.asking = true;
    const std::string who = s.peer_name.empty() ? format_device_id(s.peer_id)
                                                : fmt::format("{}（{}）", s.peer_name, format_device_id(s.peer_id));
    push_ui_event(state, ui::AskDisconnect{s.window_label, fmt::format("要断开与 {} 的远程控制吗？", who), ""});
  }
  return false;
}

void on_viewer_destroyed(const Core& core, std::string_view label) {
  CoreLock lock(core);
  CoreState& state = *lock;
  auto i = outgoing_index_by_window(state.outgoing, label);
  if (!i) return;
  const std::string conn_id = state.outgoing[*i].conn_id;
  if (state.outgoing[*i].state != OutgoingState::ended) send_bye(state, conn_id, "closed");
  // The native slot is dropped before the record is erased.
  outgoing_drop_native(state, *i);
  state.outgoing.erase(state.outgoing.begin() + static_cast<std::ptrdiff_t>(*i));
  push_ui_event(state, ui::StateChanged{});
}

void disconnect_confirm_answer(const Core& core, std::string_view label, bool disconnect) {
  CoreLock lock(core);
  CoreState& state = *lock;
  auto i = outgoing_index_by_window(state.outgoing, label);
  if (!i) return;
  state.outgoing[*i].asking = false;
  // A "no" only clears the flag, so the next close request asks again; a "yes" closes with reason
  // "user".
  if (disconnect) session_viewer_close(state, label, "user");
}

void incoming_request_answer(const Core& core, std::string_view conn_id, std::uint64_t generation, bool accepted) {
  CoreLock lock(core);
  incoming_answer(*lock, conn_id, generation, accepted);
}

void set_native_viewer_enabled(const Core& core, bool enabled) {
  CoreLock lock(core);
  lock->native_viewer_enabled = enabled;
}

void native_viewer_switch(const Core& core, std::string_view label, std::string_view conn_id, bool ok,
                          std::string_view error) {
  CoreLock lock(core);
  session_native_viewer_switch(*lock, label, conn_id, ok, error);
}

void native_host_send_signal(const Core& core, std::string_view label, std::string_view conn_id, const Json& message) {
  CoreLock lock(core);
  CoreState& state = *lock;
  auto i = outgoing_index_by_window(state.outgoing, label);
  // A report about a connection the window no longer shows (a reload gives a new ID) is dropped.
  if (!i || state.outgoing[*i].conn_id != conn_id) return;
  session_send_rtc(state, *i, message);
}

void native_controller_failed(const Core& core, std::string_view label, std::string_view conn_id) {
  CoreLock lock(core);
  CoreState& state = *lock;
  auto i = outgoing_index_by_window(state.outgoing, label);
  if (!i || state.outgoing[*i].conn_id != conn_id) return;
  OutgoingSession& s = state.outgoing[*i];
  // The flag is set even for an ended session, which then only loses its native slot.
  s.native_failed = true;
  if (s.state == OutgoingState::ended) return outgoing_drop_native(state, *i);
  const std::string id = s.conn_id;
  // The peer gets a bye with "viewer-error", and the page is told why along with how to reconnect.
  send_bye(state, id, "viewer-error");
  outgoing_close(state, id, "本机画面解码出错，已改用兼容播放模式，请点击「重新连接」", true);
}

}  // namespace molvex_core
