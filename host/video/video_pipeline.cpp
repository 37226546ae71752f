/*
 * Starts and stops the threads of one session's video path: release tears down capture, encoder,
 * frame queue, RTP sender and key-frame reader in that order. Each thread's lambda captures the
 * shared pointers it needs by value, so the control, queue and flag outlive the thread.
 */
#include "host/video/video_pipeline.hpp"

#include "core/base/log.hpp"
#include "platform/webrtc/rtp/rtcp_packet.hpp"

namespace molvex_host {

void VideoPipeline::stop_encoder() {
  control->stop.exchange(true);
  control->wake();
  if (encoder_thread.joinable()) encoder_thread.join();
}

void VideoPipeline::release() {
  capture.reset();  // waits until the source has stopped: no frame arrives after this
  stop_encoder();
  // The queue closes only after the encoder is joined, so anything it flushed while stopping is
  // already queued.
  frames->close();
  rtp_sender.reset();
  if (keyframe_reader.joinable()) {
    keyframe_reader.request_stop();
    keyframe_reader.join();
  }
}

bool start_encoder_thread(VideoPipeline& pipeline, std::shared_ptr<molvex_platform::encoder::H264Backend> backend) {
  try {
    pipeline.encoder_thread =
        molvex_core::NamedThread("molvex-encoder", [control = pipeline.control, frames = pipeline.frames,
                                                    backend = std::move(backend)](std::stop_token) {
          encoder_thread_main(control, frames, backend);
        });
    return true;
  } catch (const std::exception& e) {
    pipeline.control->pipeline_error.set(std::string("启动编码线程失败：") + e.what());
    return false;
  }
}

void start_keyframe_request_reader(VideoPipeline& pipeline, std::shared_ptr<rtc::LocalVideoTrack> track,
                                   SessionEventSender sender) {
  pipeline.keyframe_reader = molvex_core::NamedThread(
      "molvex-rtcp", [track = std::move(track), sender = std::move(sender),
                      queued = pipeline.keyframe_request_queued](std::stop_token stop) {
        while (!stop.stop_requested()) {
          // The 200 ms timeout bounds how long a stop request waits before the loop checks it.
          auto read = track->read_rtcp(std::chrono::milliseconds(200));
          if (std::holds_alternative<rtc::ReadEnd>(read)) return;
          auto* batch = std::get_if<rtc::RtcpBatch>(&read);
          if (!batch) continue;
          // A batch asks for at most one key frame, however many PLIs and FIRs it holds.
          for (const auto& packet : *batch) {
            if (molvex_platform::webrtc::rtp::is_keyframe_request(packet)) {
              // exchange(true) returns the old value, so a request that still waits blocks a
              // second post; a failed post ends the reader.
              if (!queued->exchange(true) && !sender.post(KeyframeRequest{})) return;
              break;
            }
          }
        }
      });
}

}  // namespace molvex_host
