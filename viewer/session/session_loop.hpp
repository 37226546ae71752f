#pragma once
// The task that owns one native session once its answer is sent: it turns session events into page
// events, RTCP feedback and signalling, keeps the round-trip time the assembler uses, and tears the
// session down when its handle is released.
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "viewer/session/session_state.hpp"

namespace molvex_viewer {

// Starts the loop (and its one-second ticker) on `executor`; not awaited by anyone.
void start_native_session_loop(const boost::asio::any_io_executor& executor, std::shared_ptr<SessionEvents> events,
                               std::shared_ptr<NativeSessionState> state);

// What the video and render threads report through: into `events`, a picture size coalesced in
// `pending` (the loop reports the newest), RTCP feedback only as far as `feedback` lets it wait.
VideoEventSink native_video_sink(std::weak_ptr<SessionEvents> events, std::shared_ptr<PendingSize> pending,
                                 std::shared_ptr<QueuedFeedback> feedback);

// The page payload of a data channel the host announced.
Json dc_open_payload(const rtc::DataChannel& channel);

}  // namespace molvex_viewer
