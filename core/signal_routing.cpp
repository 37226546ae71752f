/*
 * Routes relayed peer messages to the session that owns their connId. session_handle_signal first
 * checks the sender with signal_from_matches. It then dispatches on data.kind: an outgoing session
 * handles challenge, auth-result and offer itself and relays any other kind to the viewer. An
 * incoming session accepts auth only while challenged and relays everything else to the host.
 */
#include "core/signal_routing.hpp"

#include "core/base/text.hpp"
#include "core/host_verify.hpp"
#include "core/rtc_relay.hpp"
#include "core/sessions.hpp"
#include "core/viewer_verify.hpp"

namespace molvex_core {
// An absent or empty sender is not checked (older servers do not stamp it); anything else must
// name the session's peer exactly.
bool signal_from_matches(const Json* from, const std::string& peer_id) {
  if (!from || from->is_null()) return true;
  // A false boolean or a zero number counts as no sender, like null; true or 1 fails.
  if (from->is_boolean()) return !from->get<bool>();
  if (from->is_number()) return from->get<double>() == 0.0;
  if (!from->is_string()) return false;
  const auto& text = from->get_ref<const std::string&>();
  // For example, with peer "100000001", a "from" of "100000002" is rejected.
  return text.empty() || text == peer_id;
}

void session_handle_signal(CoreState& state, const Json& message) {
  const Json* data = json_member(message, "data");
  if (!data || !data->is_object()) return;
  const Json* kind_value = json_member(*data, "kind");
  if (!kind_value || !kind_value->is_string()) return;
  const std::string kind = kind_value->get<std::string>();
  const Json* conn_value = json_member(message, "connId");
  const std::string conn_id = conn_value && conn_value->is_string() ? conn_value->get<std::string>() : "";
  const Json* from = json_member(message, "from");

  if (auto i = outgoing_find(state.outgoing, conn_id)) {
    const OutgoingSession& s = state.outgoing[*i];
    // An ended outgoing session drops every message, while incoming sessions are not filtered by
    // state here.
    if (!signal_from_matches(from, s.peer_id) || s.state == OutgoingState::ended) return;
    if (kind == "challenge") return session_handle_challenge(state, *i, *data);
    if (kind == "auth-result") return session_handle_auth_result(state, *i, *data);
    if (kind == "offer") return session_handle_offer(state, *i, *data);
    return session_relay_to_viewer(state, *i, *data);
  }
  if (auto i = incoming_find(state.incoming, conn_id)) {
    const IncomingSession& s = state.incoming[*i];
    if (!signal_from_matches(from, s.peer_id)) return;
    if (kind == "auth") {
      if (s.state == IncomingState::challenged) session_handle_host_auth(state, conn_id, *data);
      return;
    }
    session_relay_to_host(state, *i, *data);
  }
}

}  // namespace molvex_core
