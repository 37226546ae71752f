/*
 * Implements the core's side of a host session's callbacks, and the filter on messages that a page
 * or host session may send. Each callback takes the core lock and finds the incoming session by
 * its conn ID. Signals and connection news act only while that session is active. Outgoing offers
 * are rebuilt with a fingerprint MAC derived from the session key. Any message that fails
 * peer_message_check is dropped.
 */
#include "core/host_callbacks.hpp"

#include "core/auth/fingerprint_mac.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/sessions.hpp"

namespace molvex_core {
namespace {

constexpr std::string_view kHostCallbacksLog = "molvex_core::session";
constexpr std::size_t kMaxPeerMessageBytes = 61440;
constexpr std::size_t kMaxKindUnits = 32;

}  // namespace

bool peer_message_check(const Json& message, std::initializer_list<std::string_view> allowed) {
  const Json* kind_value = json_member(message, "kind");
  if (!kind_value || !kind_value->is_string()) return false;
  const auto& kind = kind_value->get_ref<const std::string&>();
  // The verification kinds are refused even when they appear in allowed.
  bool ok = utf16_length(kind) <= kMaxKindUnits && kind != "challenge" && kind != "auth" && kind != "auth-result" &&
            std::find(allowed.begin(), allowed.end(), kind) != allowed.end();
  // Size is measured on the compact dump with invalid UTF-8 replaced, so a message with a bad
  // string is measured instead of throwing.
  if (ok) ok = message.dump(-1, ' ', false, Json::error_handler_t::replace).size() <= kMaxPeerMessageBytes;
  // The kind is clipped before logging, so a long or odd kind cannot flood the log line.
  if (!ok) log::debug(kHostCallbacksLog, "[session] 丢弃不允许发送的对端消息 {}", clip_utf16(kind, kMaxKindUnits));
  return ok;
}

HostSessionConfig host_session_config_from(const ui::HostStart& start) {
  HostSessionConfig config;
  config.conn_id = start.conn_id;
  config.controller_id = start.peer_id;
  config.controller_platform = start.peer_platform;
  config.quality = start.quality;
  config.ice_servers_json = start.ice_servers;
  return config;
}

void host_send_signal(const Core& core, const std::string& conn_id, const Json& message) {
  CoreLock lock(core);
  CoreState& state = *lock;
  auto i = incoming_find(state.incoming, conn_id);
  if (!i || state.incoming[*i].state != IncomingState::active) return;
  if (!peer_message_check(message, {"offer", "ice", "hangup"})) return;
  // Only offers need a MAC; ICE candidates and hangups are forwarded unchanged.
  if (message["kind"] != "offer") {
    signal_send_envelope(state.signal_link, conn_id, message);
    return;
  }
  const Json* sdp = json_member(message, "sdp");
  std::optional<std::string> fmac;
  // The MAC covers the SDP under the session key. With no session key, or when fingerprint_mac
  // returns nothing, the session ends as "insecure".
  if (const auto& key = state.incoming[*i].session_key) fmac = auth::fingerprint_mac(*key, "offer", auth::json_extract_sdp(sdp));
  if (!fmac) {
    log::warn(kHostCallbacksLog, "[session] offer 缺少 DTLS 指纹，已拒绝发送 {}", conn_id);
    incoming_close(state, conn_id, "insecure", true);
    return;
  }
  // The offer is rebuilt from kind, sdp and fmac alone, so no other field the session set is
  // forwarded.
  Json offer = Json::object();
  offer["kind"] = "offer";
  offer["sdp"] = sdp ? *sdp : Json(nullptr);
  offer["fmac"] = *fmac;
  signal_send_envelope(state.signal_link, conn_id, std::move(offer));
}

void host_on_connected(const Core& core, const std::string& conn_id) {
  CoreLock lock(core);
  CoreState& state = *lock;
  auto i = incoming_find(state.incoming, conn_id);
  if (!i || state.incoming[*i].state != IncomingState::active) return;
  // Marks the media link up before the host list is emitted, so the list includes this session.
  state.incoming[*i].media_connected = true;
  emit_host_sessions(state);
  push_ui_event(state, ui::StateChanged{});
}

void host_on_end(const Core& core, const std::string& conn_id, const std::string& reason) {
  CoreLock lock(core);
  // Passes true, as every other close of an incoming session in these files does when it ends on
  // its own or is refused.
  incoming_close(*lock, conn_id, reason.empty() ? "host-closed" : reason, true);
}

}  // namespace molvex_core
