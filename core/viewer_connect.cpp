/*
 * Creates connection ids and starts or ends an outgoing session from the viewer side.
 * session_start_connect finds the session by id and resets it to connecting. It withdraws any
 * keyring prompt, arms the connect timer and sends "connect" over the signal link. If the send is
 * refused, it buffers a connect-error for the page and closes the session. session_viewer_close
 * marks the window as closing, says bye and closes a session that has not ended yet, then asks the
 * UI to close the window.
 */
#include "core/viewer_connect.hpp"

#include <fmt/format.h>

#include "core/auth/random.hpp"
#include "core/keyring_unlock.hpp"
#include "core/sessions.hpp"

namespace molvex_core {

std::string new_conn_id() {
  auto b = auth::random_bytes(16);
  // The high nibble of byte 6 becomes 4, so for example 0xAB turns into 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  // The top two bits of byte 8 become 10, so for example 0xFF turns into 0xBF.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // The 16 bytes print as 8-4-4-4-12 hex digit groups: 32 digits and 4 hyphens.
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

void session_start_connect(CoreState& state, std::string_view conn_id) {
  auto i = outgoing_find(state.outgoing, conn_id);
  if (!i) return;
  OutgoingSession& s = state.outgoing[*i];
  s.state = OutgoingState::connecting;
  // Everything a previous challenge left behind is cleared, so a restart cannot answer with an old
  // nonce or use old candidate keys.
  s.nonce.reset();
  s.challenge_ys.reset();
  s.candidate_keys.reset();
  s.session_key.reset();
  s.password_to_save.reset();
  // Clearing saved_password_tried lets the saved password be tried again once for this start.
  s.saved_password_tried = false;
  s.saved_password_used = false;
  s.host_fixed_unavailable = false;
  s.started_at = 0;
  const std::string id(conn_id);
  // A keyring dialog would take the keys meant for the viewer window.
  keyring_prompt_withdraw(state);
  push_ui_event(state, ui::Timer{ConnectTimeout{id}, kConnectTimeoutMs});
  Json message = Json::object();
  message["type"] = "connect";
  message["targetId"] = s.peer_id;
  message["connId"] = id;
  // A successful send leaves the session connecting until a challenge or the timer arrives.
  if (state.signal_link.send(message)) return;
  outgoing_buffer_msg(state, id, Json{{"kind", "connect-error"}, {"reason", "server-offline"}});
  outgoing_close(state, id, "server-offline", false);
}

void session_viewer_close(CoreState& state, std::string_view label, std::string_view reason) {
  auto i = outgoing_index_by_window(state.outgoing, label);
  if (!i) return;
  OutgoingSession& s = state.outgoing[*i];
  s.window_closing = true;
  // The label is copied before the close so the CloseWindow event holds its own string.
  const std::string label_copy(label);
  if (s.state != OutgoingState::ended) {
    const std::string id = s.conn_id;
    send_bye(state, id, reason);
    outgoing_close(state, id, reason, false);
  }
  push_ui_event(state, ui::CloseWindow{label_copy});
}

}  // namespace molvex_core
