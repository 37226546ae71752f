#pragma once
// The main loop's handlers: one LoopEvent at a time, on the session's strand.
#include <boost/asio/awaitable.hpp>

#include "host/ctrl/ctrl_message.hpp"
#include "host/session/session_record.hpp"

namespace molvex_host {

// A peer message from the inbox ("answer", "ice", "toast", "hangup", "bye").
boost::asio::awaitable<void> handle_inbox_message(HostSession& session, const Json& message);
boost::asio::awaitable<void> handle_peer_event(HostSession& session, const PeerEvent& event);
// The periodic duties: pipeline failure, capture stop, deadlines, ping, clipboard, statistics.
boost::asio::awaitable<void> handle_tick(HostSession& session);
// Reports from the session's helper tasks and worker threads (ctrl_events.cpp).
boost::asio::awaitable<void> handle_session_event(HostSession& session, SessionEvent event);

// The viewer's candidate: added at once after the answer, else kept (at most 100).
boost::asio::awaitable<void> add_remote_ice_candidate(HostSession& session, const Json& candidate);

}  // namespace molvex_host
