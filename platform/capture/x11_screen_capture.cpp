#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/base/panic.hpp"
#include "core/base/thread_name.hpp"
#include "platform/capture/capture.hpp"
#include "platform/capture/x11_grabber.hpp"
#include "pixel_buffer_pool.hpp"

namespace molvex_platform::capture {

namespace {

// Pictures in flight downstream before the stream skips a grab (what a capture queue depth of 6 means).
constexpr std::size_t kQueueDepth = 6;

class X11ScreenStream final : public ScreenStream {
 public:
  X11ScreenStream(std::unique_ptr<X11Grabber> grabber, const StreamConfig& config, StreamHandlers handlers) {
    auto pool = std::make_shared<PixelBufferPool>(config.width, config.height, kQueueDepth);
    auto interval = std::chrono::nanoseconds(1'000'000'000LL / std::max<std::uint32_t>(config.fps, 1));
    // The thread owns the grabber, the pool and the handlers, so they live as long as it runs.
    thread_ = std::jthread([grabber = std::move(grabber), pool, interval,
                            handlers = std::move(handlers)](std::stop_token stop) {
      molvex_core::set_thread_name("molvex-capture");
      auto text = molvex_core::guarded("抓屏线程", [&] { run(*grabber, *pool, interval, handlers, stop); });
      if (text && handlers.on_failed) handlers.on_failed(*text);
    });
  }

  ~X11ScreenStream() override {
    if (stop()) {
      // Called from a handler on the stream's own thread: it cannot join itself. Detached, it ends
      // after the handler returns, still owning everything it uses.
      thread_.request_stop();
      thread_.detach();
    }
  }

  std::optional<std::string> stop() override {
    if (!thread_.joinable()) return std::nullopt;
    if (std::this_thread::get_id() == thread_.get_id()) return std::string("不能在抓屏线程里停止抓屏");
    thread_.request_stop();
    thread_.join();
    return std::nullopt;
  }

 private:
  static void run(X11Grabber& grabber, PixelBufferPool& pool, std::chrono::nanoseconds interval,
                  const StreamHandlers& handlers, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      auto buffer = pool.acquire();
      if (buffer) {
        if (!grabber.grab(*buffer)) {
          if (handlers.on_stopped) handlers.on_stopped(*grabber.take_error());
          return;
        }
        if (handlers.on_sample) handlers.on_sample(std::move(buffer));
      }
      // Paced on a fixed grid; a late frame moves the grid instead of bursting to catch up.
      next += interval;
      auto now = std::chrono::steady_clock::now();
      if (next < now) next = now;
      std::unique_lock lock(mutex);
      wake.wait_until(lock, stop, next, [] { return false; });
    }
  }

  std::jthread thread_;
};

class X11ScreenCapture final : public ScreenCapture {
 public:
  explicit X11ScreenCapture(std::string name) : name_(std::move(name)) {}

  std::variant<std::vector<ShareableDisplay>, std::string> shareable_displays() override {
    return x11_shareable_displays(name_);
  }

  std::variant<StartedStream, StartError> start(const ShareableDisplay& display, const StreamConfig& config,
                                                StreamHandlers handlers) override {
    std::string error;
    auto grabber = X11Grabber::create(name_, display, config, &error);
    if (!grabber) return StartError{StartStage::create, error};
    StartedStream started;
    started.color_matrix_error = grabber->color_matrix_error();
    started.stream = std::make_unique<X11ScreenStream>(std::move(grabber), config, std::move(handlers));
    return started;
  }

 private:
  std::string name_;
};

}  // namespace

std::unique_ptr<ScreenCapture> make_x11_screen_capture(std::string display_name) {
  return std::make_unique<X11ScreenCapture>(std::move(display_name));
}

}  // namespace molvex_platform::capture
