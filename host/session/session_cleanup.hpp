#pragma once
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "host/session/session_record.hpp"

namespace molvex_host {

inline constexpr std::chrono::milliseconds kPeerCloseLimit{3000};

// After the loop: cursor worker, current file, the summary lines, the reader tasks, then the peer
// connection closed with a time limit. The record's destructor releases the rest.
boost::asio::awaitable<void> host_session_cleanup(HostSession& session);

// Closes the connection on the blocking pool; false when it did not finish within `limit`.
boost::asio::awaitable<bool> close_pc_with_timeout(HostSession& session, std::shared_ptr<rtc::PeerConnection> pc,
                                                   std::chrono::milliseconds limit);

}  // namespace molvex_host
