#pragma once
// What the video and render threads report to the session's event loop. The loop turns Nack and
// KeyframeRequest into RTCP for the host (rtcp_feedback.hpp) and the others into page events.
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace molvex_viewer {

struct Nack {
  std::vector<std::uint16_t> sequences;  // 1 to 256, ascending in extended order
};
struct KeyframeRequest {};
struct VideoSize {
  std::uint32_t width = 0, height = 0;
};
struct FirstFrame {};
struct Fatal {
  std::string text;    // for the log
  std::string reason;  // for the user, when the failure has a plain cause; empty: a generic text
};

// Kind numbers 0 to 4 in this order.
using VideoEvent = std::variant<Nack, KeyframeRequest, VideoSize, FirstFrame, Fatal>;

// Called from the video and render threads, one event at a time. It must only post (into the
// session's channel) and never block; an event after the loop has ended is dropped.
using VideoEventSink = std::function<void(VideoEvent)>;

}  // namespace molvex_viewer
