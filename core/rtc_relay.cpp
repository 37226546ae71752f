/*
 * Routes signalling by session side and state. Viewer offers are MAC-checked, then go to the
 * native viewer when it can take them, else to the page. Later peer kinds are filtered, and the
 * page's answers get a MAC before reaching the host. Host-side answers are checked before the
 * shell sees them, and a failed check ends the session as insecure.
 */
#include "core/rtc_relay.hpp"

#include "core/auth/fingerprint_mac.hpp"
#include "core/base/json_read.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/host_callbacks.hpp"
#include "core/sessions.hpp"

namespace molvex_core {
namespace {

constexpr std::string_view kRtcRelayLog = "molvex_core::session";

std::string kind_of(const Json& data) { return json_str_clipped(data, "kind", 64, ""); }

std::string fmac_of(const Json& data) {
  const Json* v = json_member(data, "fmac");
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

Json sdp_or_null(const Json& data) {
  const Json* v = json_member(data, "sdp");
  return v ? *v : Json(nullptr);
}

// The peer kinds the viewer page acts on once the session is live; it ignores every other one, so
// the core does not hand those over at all.
bool page_takes_peer_kind(std::string_view kind) { return kind == "ice" || kind == "toast"; }

// The same for a live host session, besides the answer, which the core checks first.
bool host_takes_peer_kind(std::string_view kind) {
  return kind == "ice" || kind == "toast" || kind == "hangup" || kind == "bye";
}

}  // namespace

void session_handle_offer(CoreState& state, std::size_t index, const Json& data) {
  OutgoingSession& s = state.outgoing[index];
  if (s.state != OutgoingState::active || !s.session_key) return;
  const std::string conn_id = s.conn_id;
  // The MAC covers the SDP text extracted from the offer, under the session key with the label
  // offer.
  if (!auth::verify_fingerprint_mac(*s.session_key, "offer", auth::json_extract_sdp(json_member(data, "sdp")),
                                    fmac_of(data))) {
    log::warn(kRtcRelayLog, "[session] offer 的 DTLS 指纹校验失败，可能遭到中间人攻击 {}", conn_id);
    send_bye(state, conn_id, "insecure");
    outgoing_close(state, conn_id, "insecure", true);
    return;
  }
  Json offer = sdp_or_null(data);
  // The native viewer is tried only when enabled, not marked failed, and not already holding a
  // slot.
  if (state.native_viewer_enabled && !s.native_failed && !s.native) {
    std::string sdp = auth::json_extract_sdp(&offer);
    // The offer is kept so that a failed native start can still hand it to the page.
    s.native = NativePending{offer, {}};
    push_ui_event(state, ui::NativeOffer{s.window_label, conn_id, std::move(sdp), state.signal_link.ice_servers()});
    return;
  }
  // The page gets the offer without fmac; the result is ignored, so an offer beyond the page
  // flight is dropped.
  Json page = Json::object();
  page["kind"] = "offer";
  page["sdp"] = std::move(offer);
  (void)outgoing_relay_msg(state, index, std::move(page));
}

void session_relay_to_viewer(CoreState& state, std::size_t index, const Json& data) {
  OutgoingSession& s = state.outgoing[index];
  if (s.state != OutgoingState::active) return;
  const std::string kind = kind_of(data);
  // Candidates follow a native slot: held with the offer until it replies, at most
  // kMaxNativeQueue, the rest dropped.
  if (kind == "ice" && s.native) {
    if (auto* pending = std::get_if<NativePending>(&*s.native)) {
      if (pending->held.size() < kMaxNativeQueue) pending->held.push_back(data);
    } else {
      push_ui_event(state, ui::NativeSignal{s.window_label, data});
    }
    return;
  }
  // Only ice and toast reach the page, and only while its flight has room.
  if (page_takes_peer_kind(kind)) (void)outgoing_relay_msg(state, index, data);
}

void session_native_viewer_switch(CoreState& state, std::string_view label_view, std::string_view conn_view, bool ok,
                                  std::string_view error) {
  const std::string label(label_view), conn_id(conn_view);
  auto i = outgoing_index_by_window(state.outgoing, label);
  OutgoingSession* s = i ? &state.outgoing[*i] : nullptr;
  // A reply for an unknown window, another connection or no pending offer is stale; a viewer it
  // started is closed.
  if (!s || s->conn_id != conn_id || !s->native || !std::holds_alternative<NativePending>(*s->native)) {
    if (ok) push_ui_event(state, ui::NativeClose{label, conn_id});
    return;
  }
  // Moved out and reset, so a second reply for the same offer finds nothing pending.
  NativePending pending = std::get<NativePending>(std::move(*s->native));
  s->native.reset();
  if (s->state != OutgoingState::active) {
    if (ok) push_ui_event(state, ui::NativeClose{label, conn_id});
    return;
  }
  if (ok) {
    s->native = NativeLive{};
    log::info(kRtcRelayLog, "[session] 原生控制端已接管画面 {}", conn_id);
    // Sent through outgoing_buffer_msg, skipping the flight check, so the page learns the native
    // viewer took over.
    outgoing_buffer_msg(state, conn_id, Json{{"kind", "offer"}, {"native", true}});
    for (Json& m : pending.held) push_ui_event(state, ui::NativeSignal{label, std::move(m)});
    return;
  }
  // On failure the page gets the kept offer, then the held messages in order, each under the
  // flight limit.
  log::warn(kRtcRelayLog, "[session] 原生控制端不可用（{}），改用 WebView 播放 {}", error, conn_id);
  Json page = Json::object();
  page["kind"] = "offer";
  page["sdp"] = pending.offer;
  (void)outgoing_relay_msg(state, *i, std::move(page));
  for (Json& m : pending.held) (void)outgoing_relay_msg(state, *i, std::move(m));
}

void session_send_rtc(CoreState& state, std::size_t index, const Json& message) {
  OutgoingSession& s = state.outgoing[index];
  if (s.state == OutgoingState::ended) return;
  if (!json_within_depth(message)) return;  // relayed as is: a copy and a dump recurse
  if (!peer_message_check(message, {"answer", "ice", "hangup"})) return;
  const std::string kind = kind_of(message);
  if (kind == "answer") {
    // An answer needs the key for its MAC; without one, or if computing it fails, nothing is sent.
    if (s.state != OutgoingState::active || !s.session_key) return;
    auto fmac = auth::fingerprint_mac(*s.session_key, "answer", auth::json_extract_sdp(json_member(message, "sdp")));
    if (!fmac) return;
    Json answer = Json::object();
    answer["kind"] = "answer";
    answer["sdp"] = sdp_or_null(message);
    answer["fmac"] = *fmac;
    signal_send_envelope(state.signal_link, s.conn_id, std::move(answer));
  } else if (kind == "hangup" || s.state == OutgoingState::active) {
    signal_send_envelope(state.signal_link, s.conn_id, message);
  }
}

void session_relay_to_host(CoreState& state, std::size_t index, const Json& data) {
  IncomingSession& s = state.incoming[index];
  const std::string kind = kind_of(data);
  const std::string conn_id = s.conn_id;
  if (s.state != IncomingState::active) {
    // Before active only a hangup counts; it ends the record and sends a bye.
    if (kind != "hangup") return;
    std::string reason = json_str_clipped(data, "reason", 64, "peer-closed");
    if (reason.empty()) reason = "peer-closed";
    incoming_close(state, conn_id, reason, true);
    return;
  }
  if (kind != "answer") {
    // Other kinds reach the shell only if it acts on them; an accepted answer below reaches it
    // without fmac.
    if (host_takes_peer_kind(kind)) push_ui_event(state, ui::HostSignal{conn_id, data});
    return;
  }
  if (s.session_key && auth::verify_fingerprint_mac(*s.session_key, "answer",
                                                    auth::json_extract_sdp(json_member(data, "sdp")), fmac_of(data))) {
    Json answer = Json::object();
    answer["kind"] = "answer";
    answer["sdp"] = sdp_or_null(data);
    push_ui_event(state, ui::HostSignal{conn_id, std::move(answer)});
    return;
  }
  // An answer that fails the check, or arrives with no session key, closes as insecure, which
  // incoming_close reports to the user as tampering.
  log::warn(kRtcRelayLog, "[session] answer 的 DTLS 指纹校验失败，可能遭到中间人攻击 {}", conn_id);
  incoming_close(state, conn_id, "insecure", true);
}

}  // namespace molvex_core
