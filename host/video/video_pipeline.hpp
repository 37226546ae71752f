#pragma once
// The video path of one session, owned as one piece, and the files of host/ that hold each step:
//
//   capture source ──> mailbox ──> encoder thread ──> frame queue ──> RTP sender ──> video track
//   video/capture_control    video/encoder_control   video/frame_queue  video/rtp_sender
//                            video/picture_policy                       video/h264_payloader
//                            video/connection_mark <──── read by both threads ────┘
//   rate/rate_control (estimate) ──> rate/send_rate (target, pacing, repair) ──> rate/abr ("abr")
//
// and the key-frame request reader. Its destructor stops and joins everything in that order, also
// when a panic unwinds the session.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/base/named_thread.hpp"
#include "host/video/encoder_control.hpp"
#include "host/video/frame_queue.hpp"
#include "host/video/rtp_sender.hpp"
#include "host/rate/send_rate.hpp"
#include "host/session/session_events.hpp"
#include "media/capture_source.hpp"
#include "platform/webrtc/track.hpp"

namespace molvex_host {

struct VideoPipeline {
  std::shared_ptr<EncoderControl> control = std::make_shared<EncoderControl>();
  std::shared_ptr<FrameQueue> frames = std::make_shared<FrameQueue>();
  // Reads the control's connection mark: the one the session writes on connecting.
  std::shared_ptr<RtpSenderShared> rtp_shared = std::make_shared<RtpSenderShared>(control->connection);
  std::unique_ptr<molvex_media::CaptureSource> capture;
  molvex_core::NamedThread encoder_thread;
  std::unique_ptr<RtpSender> rtp_sender;
  // What the path carries and its split into pacing, repair and the encoder's target; fed by the
  // viewer's transport-wide feedback once the track exists.
  std::shared_ptr<SendRate> send_rate;
  // The rate path's one steady clock (microseconds): the sender's pacing, the send rate and the
  // rate announcements read it, and it is the clock the WebRTC layer stamps its feedback with.
  RateClock rate_clock = budget_now_us;
  std::int64_t rate_now() const { return rate_clock(); }
  molvex_core::NamedThread keyframe_reader;
  // Set by the reader when it posts a KeyframeRequest, cleared by the session when it takes it:
  // at most one waits in the session's queue, however many the viewer sends meanwhile.
  std::shared_ptr<std::atomic<bool>> keyframe_request_queued = std::make_shared<std::atomic<bool>>(false);

  VideoPipeline() = default;
  VideoPipeline(VideoPipeline&&) = delete;
  ~VideoPipeline() { release(); }
  // Capture first (no more frames), then the encoder (flushes into the queue), then the sender.
  void release();
  // Tells the encoder thread to stop, wakes and joins it.
  void stop_encoder();
};

// Starts "molvex-encoder"; false when the thread could not be started.
bool start_encoder_thread(VideoPipeline& pipeline, std::shared_ptr<molvex_platform::encoder::H264Backend> backend);

// Starts "molvex-rtcp": reads key-frame requests of the track and posts a KeyframeRequest for a
// batch that holds a PLI or FIR, unless one still waits in the session's queue.
void start_keyframe_request_reader(VideoPipeline& pipeline, std::shared_ptr<rtc::LocalVideoTrack> track,
                                   SessionEventSender sender);

}  // namespace molvex_host
