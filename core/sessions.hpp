#pragma once
// Operations on the two session tables. All run under the core's lock and queue their UI events;
// every end of a session goes through outgoing_close or incoming_close so the shell is always told
// the same way.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_state.hpp"

namespace molvex_core {

std::optional<std::size_t> outgoing_find(const std::vector<OutgoingSession>& outgoing, std::string_view conn_id);
std::optional<std::size_t> outgoing_index_by_window(const std::vector<OutgoingSession>& outgoing,
                                                    std::string_view label);
std::optional<std::size_t> incoming_find(const std::vector<IncomingSession>& incoming, std::string_view conn_id);
IncomingSession incoming_remove(std::vector<IncomingSession>& incoming, std::size_t index);
bool pending_request_of_peer(const IncomingSession& record, std::string_view peer_id);

// {"type":"bye","connId","reason"}; kept (up to 100) while the link is down.
void send_bye(CoreState& state, std::string_view conn_id, std::string_view reason);
// {"type":"signal","connId","data"}; never queued.
void signal_send_envelope(const SignalLink& link, std::string_view conn_id, Json data);

// Delivers a page message the core made itself; the page always gets it.
void outgoing_buffer_msg(CoreState& state, std::string_view conn_id, Json message);
// Delivers a page message a peer caused, unless the window's page is kPageFlightBytes or
// kPageFlightMessages behind; false when it was dropped.
bool outgoing_relay_msg(CoreState& state, std::size_t index, Json message);
// The viewer page subscribed: release its held page messages in order.
void session_subscribe(CoreState& state, std::size_t index);
void outgoing_close(CoreState& state, std::string_view conn_id, std::string_view reason, bool notify_page);
void outgoing_drop_native(CoreState& state, std::size_t index);
void incoming_close(CoreState& state, std::string_view conn_id, std::string_view reason, bool send_bye);
// End reasons that mean a connection description failed its checks on one side: tampered with on
// the way (a fingerprint outside its MAC) or not a description at all.
bool is_tamper_reason(std::string_view reason);

std::vector<Json> host_sessions_collect(const std::vector<IncomingSession>& incoming);
void emit_host_sessions(CoreState& state);
// A fresh temporary code, saved; returns it.
std::string refresh_temp_code(CoreState& state);

void end_all_sessions(CoreState& state, std::string_view reason, bool send_bye);
void session_disconnect_hosts(CoreState& state, std::string_view target);

// {"kind":"auth-result","ok":false,"reason"} to the peer, then the request ends with a bye.
void session_send_auth_reject(CoreState& state, std::string_view conn_id, std::string_view reason);
// A verified request becomes an Active session: confirmation to the viewer, "session-active" to
// the server, and HostStart for the shell.
void session_accept_host_auth(CoreState& state, std::string_view conn_id, const auth::VerifiedAuth& verified);
// Accept or refuse from the confirmation dialog; an answer to an older dialog (stale generation) is ignored.
void incoming_answer(CoreState& state, std::string_view conn_id, std::uint64_t generation, bool accepted);

// {"type":"presence","ids":[first 200 device IDs]} when there are devices and the link is up.
bool session_send_presence(CoreState& state);
// The same right after a registration, without the connected flag: the client reports Registered
// before it sets the flag, and the query must go out then.
bool session_send_presence_registered(CoreState& state);

}  // namespace molvex_core
