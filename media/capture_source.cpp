/*
 * Connects one display's platform screen stream to a frame sink. start_capture picks the matching
 * shareable display, sizes and configures the stream, and builds a CaptureContext that holds the
 * sink and the error and stop-reason slots. Each stream handler holds a shared_ptr to that
 * context, so the context stays valid for as long as the handlers do. CaptureSource owns the
 * stream, and its destructor stops the stream, then empties the sink under sink_mutex.
 */
#include "media/capture_source.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "media/callback_guard.hpp"
#include "media/capture_size.hpp"

namespace molvex_media {

namespace capture = molvex_platform::capture;

namespace {
constexpr std::string_view kCaptureSourceLog = "molvex_media::capture";
}

// Shared by the source and the stream's handlers, which may outlive the source's stream object.
struct CaptureContext {
  std::mutex sink_mutex;  // held while the sink runs, so closing waits out a call in progress
  std::optional<FrameSink> sink;
  TextSlot error;
  TextSlot stop_reason;
  // The destructor's exchange clears this flag, and request_frame forwards only while it is true.
  std::atomic<bool> running{true};

  void on_sample(capture::PixelBufferRef pixels) {
    // Besides a caught panic, a message stored by on_failed also sets error and stops delivery
    // here.
    if (error.has_value()) return;  // after a caught panic nothing more is delivered
    if (!pixels) return;
    run_guarded("抓屏回调", &error, [&] {
      // The instant the pixels were taken, when the stream knows it: a grab can take a while.
      const auto taken = pixels->taken_at();
      // A default time point means the stream recorded no instant, so the hand-over time is used
      // instead.
      CapturedFrame frame{std::move(pixels), taken != MonoTime{} ? taken : std::chrono::steady_clock::now(), 0, 0};
      // pixels has already been moved into the frame, so the size is read through frame.pixels.
      frame.width = frame.pixels->width();
      frame.height = frame.pixels->height();
      // The lock covers only the sink call, which close_sink waits out.
      std::lock_guard lock(sink_mutex);
      if (sink) (*sink)(std::move(frame));
    });
  }

  void on_stopped(const std::string& reason) {
    // No slot is given here, so a panic in this handler is logged but does not set error, and
    // samples keep flowing.
    run_guarded("抓屏停止回调", nullptr, [&] {
      molvex_core::log::warn(kCaptureSourceLog, "[capture] X11 抓屏被系统停止 {}", reason);
      stop_reason.set(reason);
    });
  }

  void on_failed(const std::string& message) {
    // Unguarded. Storing the message makes on_sample drop every later sample.
    molvex_core::log::error(kMediaLog, "[media] {}", message);
    error.set(message);
  }

  void close_sink() {
    std::lock_guard lock(sink_mutex);
    sink.reset();
  }
};

CaptureSource::CaptureSource(std::unique_ptr<capture::ScreenStream> stream, std::shared_ptr<CaptureContext> context,
                             std::uint32_t width, std::uint32_t height)
    : stream_(std::move(stream)), context_(std::move(context)), width_(width), height_(height) {}

CaptureSource::~CaptureSource() {
  if (context_->running.exchange(false)) {
    if (auto failure = stream_->stop()) {
      // A failed stop puts running back to true, because the stream is not known to have stopped.
      context_->running = true;
      molvex_core::log::warn(kCaptureSourceLog, "[capture] 停止 X11 抓屏失败 {}", *failure);
    }
  }
  // A stream that failed to stop may still call its handlers: they must no longer reach the sink,
  // whose owner is going away. Closing waits for a call already inside the sink.
  context_->close_sink();
  // The stream is released last, after the sink is closed, so any handlers it still fires find no
  // sink.
  stream_.reset();
}

void CaptureSource::request_frame() {
  if (context_->running.load()) stream_->request_frame();
}

std::optional<std::string> CaptureSource::stop_reason() const { return context_->stop_reason.get(); }
std::optional<std::string> CaptureSource::error() const { return context_->error.get(); }

CaptureStart start_capture(const DisplayInfo& display, std::uint32_t max_width, std::uint32_t fps, FrameSink sink,
                           capture::ScreenCapture& screen) {
  auto listed = screen.shareable_displays();
  if (auto* failure = std::get_if<std::string>(&listed)) {
    return fmt::format("获取可抓取内容失败（多半是没有屏幕录制权限）：{}", *failure);
  }
  const auto& displays = std::get<std::vector<capture::ShareableDisplay>>(listed);
  auto picked = std::find_if(displays.begin(), displays.end(), [&](const capture::ShareableDisplay& d) {
    // A display is matched by formatting its platform id as text and comparing that exactly with
    // display.id.
    return fmt::format("{}", d.display_id) == display.id;
  });
  if (picked == displays.end()) return fmt::format("找不到显示器 {}", display.id);

  auto [width, height] = fit_capture_size(display.pixel_width, display.pixel_height, max_width);
  capture::StreamConfig config;
  config.width = width;
  config.height = height;
  config.fps = std::clamp<std::uint32_t>(fps, 1, 60);
  config.bt709 = true;

  auto context = std::make_shared<CaptureContext>();
  context->sink = std::move(sink);
  capture::StreamHandlers handlers;
  handlers.on_sample = [context](capture::PixelBufferRef pixels) { context->on_sample(std::move(pixels)); };
  handlers.on_stopped = [context](const std::string& reason) { context->on_stopped(reason); };
  handlers.on_failed = [context](const std::string& message) { context->on_failed(message); };

  auto started = screen.start(*picked, config, std::move(handlers));
  if (auto* failure = std::get_if<capture::StartError>(&started)) {
    // The failing stage chooses the message: either creating the stream or starting it.
    return failure->stage == capture::StartStage::create ? fmt::format("创建抓屏流失败：{}", failure->text)
                                                        : fmt::format("开始抓屏失败：{}", failure->text);
  }
  auto& stream = std::get<capture::StartedStream>(started);
  // A colour matrix that could not be set is only logged, and the stream is still used.
  if (stream.color_matrix_error) {
    molvex_core::log::warn(kCaptureSourceLog, "[capture] 设置色彩矩阵失败 {}", *stream.color_matrix_error);
  }
  molvex_core::log::info(kCaptureSourceLog, "[capture] X11 抓屏 显示器 {} {}x{} → {}x{} @{}fps", display.id, display.pixel_width,
                         display.pixel_height, width, height, fps);
  return std::make_unique<CaptureSource>(std::move(stream.stream), std::move(context), width, height);
}

CaptureStart start_capture(const DisplayInfo& display, std::uint32_t max_width, std::uint32_t fps, FrameSink sink) {
  auto screen = capture::make_x11_screen_capture();
  return start_capture(display, max_width, fps, std::move(sink), *screen);
}

}  // namespace molvex_media
