#pragma once
// One host session: once the core has accepted a viewer, the shell spawns host_session_run with
// the start record, the host callbacks and the session's inbox, and host_session_watchdog beside
// it. The session offers WebRTC (one H.264 track, the data channels "ctrl", "file" and "input"),
// streams the screen, serves the control channel and ends with a reason through on_end, once.
//
//   auto [sender, inbox] = make_host_inbox();
//   auto task = host_session_run(strand_or_executor, config, callbacks, std::move(inbox));
//   host_session_watchdog(executor, config.conn_id, callbacks, task);
//   manager[conn_id] = std::move(sender);   // sender.send(message) for each HostSignal;
//                                            // dropping it stops the session silently
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/host_callbacks.hpp"
#include "host/cursor/cursor_worker.hpp"
#include "host/session/host_clock.hpp"
#include "host/session/host_inbox.hpp"
#include "input/input_injector.hpp"
#include "media/capture_source.hpp"
#include "media/display_info.hpp"
#include "platform/encoder/encoder.hpp"
#include "platform/webrtc/config.hpp"

namespace molvex_platform::webrtc {
class PeerConnection;
}

namespace molvex_host {

using molvex_core::HostCallbacks;
using molvex_core::HostSessionConfig;

// The platform services a session uses. Every member left empty means this machine's own
// (X11 displays and capture, libx264, XTest, every local interface); tests put fakes here.
struct HostDeps {
  std::function<std::vector<molvex_media::DisplayInfo>()> list_displays;
  std::function<molvex_media::CaptureStart(const molvex_media::DisplayInfo&, std::uint32_t max_width,
                                           std::uint32_t fps, molvex_media::FrameSink)>
      start_capture;
  std::shared_ptr<molvex_platform::encoder::H264Backend> encoder_backend;
  molvex_input::InjectorFactory make_injector;
  std::vector<std::string> local_addresses;          // where ICE gathers; empty: everywhere
  molvex_platform::webrtc::PacketHook packet_hook;   // loss and delay in tests
  // Sees each video RTP packet as the sender hands it to the track, before SRTP (tests).
  std::function<void(std::span<const std::uint8_t>)> sent_rtp;
  // The monotonic clock of the session's deadlines (connect, disconnect, duties).
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::chrono::milliseconds tick = std::chrono::milliseconds(250);
  // What closing the peer connection does (a test makes it hang); default: close().
  std::function<void(molvex_platform::webrtc::PeerConnection&)> close_peer;
  // Where the cursor worker reads the pointer and its shape; empty: the X server.
  CursorProbeFactory make_cursor_probe;
  // Stands in for the MOLVEX_FLEXFEC environment variable when set.
  std::optional<std::string> flexfec_setting;
};

// The completion of a session task, for the watchdog: how it ended.
class HostSessionTask {
 public:
  struct State;
  HostSessionTask() = default;
  explicit HostSessionTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  const std::shared_ptr<State>& state() const { return state_; }
  // Blocks until the task has completed (tests, shutdown); true when it did within `limit`.
  bool wait_for(std::chrono::milliseconds limit) const;

 private:
  std::shared_ptr<State> state_;
};

// Spawns the session's task on `executor` (it makes its own strand on it) and returns its handle.
HostSessionTask host_session_run(boost::asio::any_io_executor executor, HostSessionConfig config,
                                 HostCallbacks callbacks, HostInbox inbox, HostDeps deps = {});

// Spawns the watchdog: when the session task ends by a panic or exception, it logs
// "[host] 会话 {} 出错：{}，结束会话" and calls on_end(conn_id, "host-crashed"), once. A session that
// ended normally, or was stopped by the shell, gets no report.
void host_session_watchdog(boost::asio::any_io_executor executor, std::string conn_id, HostCallbacks callbacks,
                           HostSessionTask task);

}  // namespace molvex_host
