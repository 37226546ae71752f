#pragma once
// One native session's picture path: the shared state, the video thread and the render thread;
// once the remote track arrives, its packets go into the queue on the network thread. Releasing the
// handle (destruction or release()) stops and joins them all and takes the track's packets back.
//
//   auto pipeline = start_pipeline(Codec::h264, std::move(renderer), sink);
//   peer callbacks: on_track -> pipeline->attach_track(track);
//   event loop: Nack / KeyframeRequest -> send_feedback(event, our_ssrc, shared->last_ssrc, rtcp_sink);
//               RTT measured -> shared->rtt_ms;  page layout -> render_set_layout(*shared, layout).
#include <memory>

#include "core/base/named_thread.hpp"
#include "platform/webrtc/track.hpp"
#include "viewer/renderer.hpp"
#include "viewer/video_thread.hpp"

namespace molvex_viewer {

class PipelineHandle {
 public:
  PipelineHandle(std::shared_ptr<VideoShared> shared, molvex_core::NamedThread video, molvex_core::NamedThread present);
  ~PipelineHandle();
  PipelineHandle(const PipelineHandle&) = delete;
  PipelineHandle& operator=(const PipelineHandle&) = delete;

  const std::shared_ptr<VideoShared>& shared() const { return shared_; }
  // The track's packets go into the queue, stamped with their arrival, as the network thread takes
  // them. A second track replaces the first.
  void attach_track(std::shared_ptr<molvex_platform::webrtc::RemoteVideoTrack> track);
  // Stops and joins every thread; idempotent.
  void release();

 private:
  std::shared_ptr<VideoShared> shared_;
  std::shared_ptr<molvex_platform::webrtc::RemoteVideoTrack> track_;
  molvex_core::NamedThread video_;
  molvex_core::NamedThread present_;
};

std::unique_ptr<PipelineHandle> start_pipeline(Codec codec, std::unique_ptr<Renderer> renderer, VideoEventSink sink,
                                               VideoThreadSettings settings = video_settings_from_env(),
                                               DecoderFactory factory = {});

}  // namespace molvex_viewer
