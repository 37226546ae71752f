#pragma once
// One native session: its events, the state its loop, threads and page commands share, and the
// handle the rest of the program holds. Releasing the last handle stops the session: the loop tears
// everything down in a fixed order (tasks, peer connection, threads) and logs the end.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <chrono>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "core/in_flight.hpp"
#include "core/mpsc_queue.hpp"
#include "platform/webrtc/peer_connection.hpp"
#include "viewer/pipeline.hpp"
#include "viewer/session/native_host.hpp"
#include "viewer/session/offer_codec.hpp"
#include "viewer/session/page_queue.hpp"
#include "viewer/session/queued_feedback.hpp"
#include "viewer/session/rtt.hpp"
#include "viewer/session/size_reports.hpp"
#include "viewer/video_event.hpp"

namespace molvex_viewer {

namespace rtc = molvex_platform::webrtc;

namespace session_event {
struct PeerState { rtc::PeerConnectionState state; };
struct IceState { rtc::IceConnectionState state; };
struct LocalCandidate { Json candidate; };
struct DataChannelOpened { std::shared_ptr<rtc::DataChannel> channel; };
struct Track { std::shared_ptr<rtc::RemoteVideoTrack> track; };
struct ChannelMessage { std::string label; rtc::DataChannelEvent event; PageHoldPtr hold; };
struct Pipeline { VideoEvent event; };
struct Signal { Json message; molvex_core::InFlightHoldPtr hold; };
struct Tick {};
struct Stop {};
}  // namespace session_event

using SessionEvent = std::variant<session_event::PeerState, session_event::IceState, session_event::LocalCandidate,
                                  session_event::DataChannelOpened, session_event::Track,
                                  session_event::ChannelMessage, session_event::Pipeline, session_event::Signal,
                                  session_event::Tick, session_event::Stop>;
using SessionEvents = molvex_core::MpscQueue<SessionEvent>;

struct NativeSessionState {
  NativeSessionState(std::string id, NativeHost h)
      : conn_id(std::move(id)), host(std::move(h)), page(host.emit, host.after_emitted) {}

  const std::string conn_id;
  const NativeHost host;
  PageQueue page;
  std::shared_ptr<rtc::PeerConnection> pc;
  VideoCodec codec = VideoCodec::h264;
  std::uint8_t payload_type = 0;
  bool flexfec = false;

  // Read by the page commands from their own tasks; held only for a lookup or an insertion.
  std::shared_mutex channels_mutex;
  std::map<std::string, std::shared_ptr<rtc::DataChannel>> channels;
  // Held while a page command queues its messages, so that the pieces of one binary body are not
  // interleaved with another command's messages. Queuing never waits for the network.
  std::mutex send_mutex;

  std::atomic<std::uint32_t> rtt_ms{0};
  std::atomic<std::uint32_t> rtt_source{0};  // RttSource
  std::atomic<bool> fatal_reported{false};
  std::atomic<bool> stopped{false};

  // The picture path. `video` lives as long as the session (the commands read it); the pipeline is
  // taken out and released at teardown.
  std::shared_ptr<VideoShared> video;
  const std::shared_ptr<PendingSize> pending_size = std::make_shared<PendingSize>();
  const std::shared_ptr<QueuedFeedback> queued_feedback = std::make_shared<QueuedFeedback>();
  std::mutex pipeline_mutex;
  std::unique_ptr<PipelineHandle> pipeline;

  // A connection that has shown no picture this long after it connected ends (a host that sends
  // nothing decodable would otherwise leave the window waiting and asking for key frames for ever).
  std::chrono::milliseconds first_picture_timeout{25000};

  // The host's signals waiting in the session's queue, and how many were dropped beyond its limits.
  const std::shared_ptr<molvex_core::InFlight> queued_signals = std::make_shared<molvex_core::InFlight>();
  std::atomic<std::uint64_t> signals_dropped{0};

  // Set for measuring tools (latency_log.hpp): the loop moves the latency samples into this file.
  std::optional<std::string> latency_log;
};

// Reports a fatal failure once, never after the session was stopped.
// `reason`, when not empty, is what the user reads about it.
void native_session_fatal(NativeSessionState& state, const std::string& text, const std::string& reason = {});

// Far above the few dozen candidates an honest host sends, even while the loop is busy starting.
inline constexpr molvex_core::InFlightLimits kQueuedSignalLimits{256u << 10, 256};

class NativeSessionHandle {
 public:
  NativeSessionHandle(std::shared_ptr<SessionEvents> events, std::shared_ptr<NativeSessionState> state)
      : events_(std::move(events)), state_(std::move(state)) {}
  ~NativeSessionHandle();  // stops the session
  NativeSessionHandle(const NativeSessionHandle&) = delete;
  NativeSessionHandle& operator=(const NativeSessionHandle&) = delete;

  // A relayed peer message (the host's ICE candidates); dropped once the loop is gone, and while
  // kQueuedSignalLimits of them wait for it.
  void post_signal(Json message);
  const std::shared_ptr<NativeSessionState>& state() const { return state_; }

 private:
  std::shared_ptr<SessionEvents> events_;
  std::shared_ptr<NativeSessionState> state_;
};

}  // namespace molvex_viewer
