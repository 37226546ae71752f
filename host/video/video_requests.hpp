#pragma once
// The viewer's video choices ("quality", "switch-display", a phone's cap from "client") wait here
// until the session has nothing else queued, or its next tick: each may reopen the capture
// (blocking work) and only the newest of each kind matters, so a burst of them costs one quality
// change and one switch, not one reopen per message.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "host/video/quality_preset.hpp"

namespace molvex_host {

struct HostSession;

struct VideoRequests {
  std::optional<QualityPreset> quality;  // the newest preset asked for
  bool quality_by_viewer = false;        // a "quality" message among them, not only a phone's cap
  std::optional<std::string> display;    // the newest display ID asked for
  bool pending() const { return quality || display; }
};

// Applies what waits, the quality first and then the display, and clears it.
boost::asio::awaitable<void> apply_video_requests(HostSession& session);

}  // namespace molvex_host
