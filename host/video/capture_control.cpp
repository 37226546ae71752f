#include "host/video/capture_control.hpp"

#include "core/base/log.hpp"
#include "host/session/blocking.hpp"
#include "host/video/quality_preset.hpp"
#include "host/session/session_record.hpp"
#include "media/capture_size.hpp"
#include "media/capture_source.hpp"

namespace molvex_host {

namespace {
constexpr std::string_view kCaptureControlLog = "molvex_host::session";
}

boost::asio::awaitable<CaptureOpen> open_capture(HostSession& session, molvex_media::DisplayInfo display,
                                                 std::uint32_t max_width, std::uint32_t fps) {
  auto& pipeline = session.pipeline;
  auto old = std::move(pipeline.capture);
  auto control = pipeline.control;
  molvex_media::FrameSink sink = [control](molvex_media::CapturedFrame frame) {
    capture_frame_callback(*control, std::move(frame));
  };
  // The size it will have, announced before it starts (0.1-0.2 s): the encoder is made and does
  // its one-time work meanwhile, before the viewer connects, rather than after.
  const auto expected = molvex_media::fit_capture_size(display.pixel_width, display.pixel_height, max_width);
  control->expect_capture_size(expected.first, expected.second);
  auto start = session.deps.start_capture;
  auto job = [old = std::move(old), start, display, max_width, fps, sink]() mutable {
    old.reset();  // waits until the old source has stopped
    return start ? start(display, max_width, fps, sink) : molvex_media::start_capture(display, max_width, fps, sink);
  };
  auto outcome = co_await run_blocking(session.executor, std::move(job));
  auto started = std::move(outcome).get();
  if (auto* error = std::get_if<std::string>(&started)) co_return *error;
  pipeline.capture = std::move(std::get<std::unique_ptr<molvex_media::CaptureSource>>(started));
  auto size = pipeline.capture->size();
  pipeline.control->expect_capture_size(size.first, size.second);
  pipeline.control->request_forced_keyframe();
  co_return size;
}

void publish_rate(HostSession& session) {
  auto& control = *session.pipeline.control;
  // The target is the send rate's: what the path leaves for the encoder, up to the ceiling. The
  // preset's frame rate and still quality go to the encoder beside it.
  control.fps.exchange(session.preset.fps);
  control.still_qp.exchange(still_qp_of(session.preset));
  session.pipeline.send_rate->set_ceiling(session.abr.ceiling, session.pipeline.rate_now());
  control.reconfigure.exchange(true);
}

boost::asio::awaitable<void> apply_quality(HostSession& session, QualityPreset preset) {
  session.preset = preset;
  if (preset.bitrate != session.abr.ceiling) session.abr = abr_reset(preset.bitrate);
  publish_rate(session);
  // The path did not change with the preset: the cap it sets stays, within the new ceiling. The
  // lines below name the preset's own rate.
  const auto snap = session.pipeline.send_rate->snapshot();
  if (snap.path_limited) session.abr.announced = std::min(session.abr.ceiling, snap.target);
  if (preset.max_width == session.capture_max_width && preset.fps == session.capture_fps) {
    // The viewer picks the quality as often as it likes: its lines draw on the peer allowance.
    if (session.peer_log->allow()) {
      molvex_core::log::info(kCaptureControlLog, "[host] 画质 {} 码率 {}", preset.name, format_bitrate(session.abr.ceiling));
    }
    co_return;
  }
  auto opened = co_await open_capture(session, session.current_display, preset.max_width, preset.fps);
  if (session.over()) co_return;
  if (auto* error = std::get_if<std::string>(&opened)) {
    molvex_core::log::warn(kCaptureControlLog, "[host] 按新画质重开抓屏失败 {}", *error);
    host_session_end(session, "capture-failed");
    co_return;
  }
  auto [width, height] = std::get<std::pair<std::uint32_t, std::uint32_t>>(opened);
  session.capture_max_width = preset.max_width;
  session.capture_fps = preset.fps;
  if (session.peer_log->allow()) {
    molvex_core::log::info(kCaptureControlLog, "[host] 画质 {} 抓屏 {}x{} @{}fps 码率 {}", preset.name, width, height,
                           preset.fps, format_bitrate(session.abr.ceiling));
  }
}

}  // namespace molvex_host
