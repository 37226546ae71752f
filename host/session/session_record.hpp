#pragma once
// The record of one running host session. Only the session's task touches it (one strand), so
// its plain fields need no lock; threads and tasks of the session reach it only through the
// loop queue (SessionEventSender) and the small shared records of the video path.
//
// Handler groups in their own files (input, clipboard, files, cursor) keep their state in the
// group's own member below and use the session's writers: ctrl_send_json / send_toast (ctrl),
// the file channel, the callbacks, the config, the input worker and run_blocking.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "host/rate/abr.hpp"
#include "host/session/channel_reader.hpp"
#include "host/clipboard/clipboard_sync.hpp"
#include "host/ctrl/ctrl_message.hpp"
#include "host/cursor/cursor_updates.hpp"
#include "host/files/file_receive.hpp"
#include "host/session/host_session.hpp"
#include "host/input/input_forward.hpp"
#include "host/input/input_log.hpp"
#include "host/session/peer_log_budget.hpp"
#include "host/session/peer_text.hpp"
#include "host/video/quality_preset.hpp"
#include "host/session/session_stop.hpp"
#include "host/video/video_pipeline.hpp"
#include "host/video/video_requests.hpp"
#include "input/input_worker.hpp"
#include "media/display_info.hpp"
#include "platform/webrtc/peer_connection.hpp"

namespace molvex_host {

struct HostSession {
  HostSessionConfig config;
  HostCallbacks callbacks;
  HostDeps deps;
  boost::asio::any_io_executor executor;  // the session's strand
  SessionEventSender events;
  std::shared_ptr<SessionStop> stop = std::make_shared<SessionStop>();  // the shell's stop

  // Displays and quality.
  std::vector<molvex_media::DisplayInfo> displays;
  molvex_media::DisplayInfo current_display;
  QualityPreset preset;
  AbrState abr;
  std::uint32_t capture_max_width = 0;
  std::uint32_t capture_fps = 0;
  bool mobile_controller = false;
  VideoRequests video_requests;  // the viewer's newest choices, not applied yet

  // Peer connection and its channels. Declared before the video path so that the path's threads
  // (which write to the track) are stopped first at release.
  std::shared_ptr<rtc::PeerConnection> peer_connection;
  std::shared_ptr<rtc::LocalVideoTrack> video_track;
  std::shared_ptr<rtc::DataChannel> ctrl_channel, file_channel, input_channel;
  std::array<std::shared_ptr<ChannelReader>, 3> readers;  // ctrl, file, input

  // Video path: capture, encoder thread, RTP sender, key-frame request reader.
  VideoPipeline pipeline;

  // The input worker (molvex-input): its queue's sending end and thread.
  molvex_input::InputWorker input_worker;

  // Handler groups.
  InputState input;
  InputTally input_tally;  // for the input log
  ClipboardState clipboard;
  std::shared_ptr<ClipboardWriter> clipboard_writer;  // from the first "clip"
  FileState files;
  CursorState cursor;

  // Lines the viewer can cause at will share this allowance.
  std::shared_ptr<PeerLogBudget> peer_log = std::make_shared<PeerLogBudget>();

  // Main loop.
  bool ended = false;
  bool ever_connected = false;
  bool answer_applied = false;
  bool ctrl_open = false;
  bool ctrl_was_open = false;
  bool pong_logged = false;
  std::optional<SteadyTime> connect_deadline, disconnect_deadline;
  std::optional<SteadyTime> ping_due, stats_due, host_stats_due;
  std::vector<Json> pending_candidates;  // before the answer, at most 100
  std::uint32_t keyframe_requests = 0;
  std::uint32_t storm_streak = 0;
  std::uint32_t pacing_logged = 0;  // the pacing rate the log last named
  std::optional<std::pair<std::uint64_t, std::int64_t>> stats_prev;  // packets sent, lost
  struct HostStatsBase {
    SteadyTime at;
    std::uint64_t captured = 0, encoded = 0, sent = 0;
  };
  std::optional<HostStatsBase> host_stats_base;
  SteadyTime started_at;

  HostSession() = default;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  // Releases in order: cursor worker, capture, encoder, RTP sender, input worker, file receiver,
  // then the peer part (closed in the background when the cleanup did not close it).
  ~HostSession();

  SteadyTime now() const { return deps.clock ? deps.clock() : std::chrono::steady_clock::now(); }
  // Ended, or stopped by the shell: a handler that resumes from an await goes no further.
  bool over() const { return ended || stop->requested(); }
};

// Nothing the viewer asked for acts any more: queued input is dropped (held keys and buttons are
// released), no further video is sent and a clipboard write not yet started is dropped. Called at
// every end of the session.
void drop_peer_requests(HostSession& session);
// Ends the session once: sets `ended`, drops the peer's pending requests, logs
// "[host] 结束会话 {} {}" and calls on_end.
void host_session_end(HostSession& session, const std::string& reason);

// The ctrl writers. Nothing is sent while ctrl is closed (false).
bool ctrl_send_json(HostSession& session, const Json& message);
bool send_toast(HostSession& session, const std::string& text);
bool send_displays(HostSession& session);
// One text message on the "file" channel; false when it is not open or refused the message.
bool file_channel_send(HostSession& session, const Json& message);

}  // namespace molvex_host
