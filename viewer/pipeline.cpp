#include "viewer/pipeline.hpp"

#include "core/base/thread_priority.hpp"
#include "viewer/packet_intake.hpp"
#include "viewer/render_thread.hpp"

namespace molvex_viewer {

PipelineHandle::PipelineHandle(std::shared_ptr<VideoShared> shared, molvex_core::NamedThread video,
                               molvex_core::NamedThread present)
    : shared_(std::move(shared)), video_(std::move(video)), present_(std::move(present)) {}

PipelineHandle::~PipelineHandle() { release(); }

void PipelineHandle::attach_track(std::shared_ptr<molvex_platform::webrtc::RemoteVideoTrack> track) {
  if (track_) track_->set_sink(nullptr);
  track_ = std::move(track);
  auto intake = PacketIntake::open(shared_);
  if (!intake || !track_) return;
  // Each packet goes into the queue on the network thread, which never waits on it.
  track_->set_sink([intake = std::make_shared<PacketIntake>(std::move(*intake))](molvex_platform::webrtc::RtpPacketIn p) {
    intake->push(std::move(p));
  });
}

void PipelineHandle::release() {
  release_pipeline(*shared_);
  if (track_) track_->set_sink(nullptr);
  if (video_.joinable()) video_.join();
  if (present_.joinable()) present_.join();
}

std::unique_ptr<PipelineHandle> start_pipeline(Codec codec, std::unique_ptr<Renderer> renderer, VideoEventSink sink,
                                               VideoThreadSettings settings, DecoderFactory factory) {
  auto [shared, receiver] = make_video_shared();
  molvex_core::NamedThread video(
      "molvex-video", [receiver = std::make_shared<PacketReceiver>(std::move(receiver)), codec, shared = shared, sink,
                       settings, factory](std::stop_token) {
        // Before the decoder exists: its own worker threads start with this thread's priority.
        molvex_core::raise_thread_priority(molvex_core::kMediaThreadNice);
        video_thread(std::move(*receiver), codec, shared, sink, settings, factory);
      });
  molvex_core::NamedThread present(
      "molvex-present", [box = std::make_shared<std::unique_ptr<Renderer>>(std::move(renderer)), shared = shared,
                         sink](std::stop_token) {
        molvex_core::raise_thread_priority(molvex_core::kMediaThreadNice);  // and the converter's threads
        // NamedThread keeps a copyable body: the renderer travels in a box and the thread takes it
        // out, so it is released when the render thread ends.
        render_thread(std::move(*box), shared, sink);
      });
  return std::make_unique<PipelineHandle>(std::move(shared), std::move(video), std::move(present));
}

}  // namespace molvex_viewer
