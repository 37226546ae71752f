#pragma once
// The start of a session: display, quality, encoder thread, capture, peer connection with its
// track and three channels, file receiver, input worker, readers, RTP sender, then the offer.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "host/session/session_record.hpp"

namespace molvex_host {

struct StartFailure {
  std::string reason;  // "capture-failed" or "host-error"
  std::string text;
};

// Fills `session` (already holding config, callbacks, deps, executor and events) and sends the
// offer. On failure what was built is released by the session's destructor.
boost::asio::awaitable<std::optional<StartFailure>> host_session_start(HostSession& session);

}  // namespace molvex_host
