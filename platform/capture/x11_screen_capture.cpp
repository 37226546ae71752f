#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>
#include <thread>

#include "core/base/log.hpp"
#include "core/base/panic.hpp"
#include "core/base/thread_name.hpp"
#include "core/base/thread_priority.hpp"
#include "platform/capture/capture.hpp"
#include "platform/capture/x11_grabber.hpp"
#include "pixel_buffer_pool.hpp"

namespace molvex_platform::capture {

namespace {

// Pictures in flight downstream before the stream skips a grab (what a capture queue depth of 6 means).
constexpr std::size_t kQueueDepth = 6;
// Buffers made ahead while the stream has time to spare: the picture delivered, the one held to copy
// unchanged rows from and the next. More are made as the encoder holds more.
constexpr std::size_t kWarmBuffers = 3;
constexpr auto kWarmSlack = std::chrono::milliseconds(5);

// Shared by the stream and its thread: wakes the thread's wait for a stop or a requested grab.
struct StreamWake {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<bool> grab_now{false};

  StreamWake() = default;
  StreamWake(const StreamWake&) = delete;
  StreamWake& operator=(const StreamWake&) = delete;
  ~StreamWake() {
    if (fd >= 0) close(fd);
  }
  void ring() {
    if (fd >= 0) (void)!write(fd, "\1\0\0\0\0\0\0\0", 8);
  }
  void drain() {
    std::uint64_t count = 0;
    if (fd >= 0) (void)!read(fd, &count, sizeof count);
  }
};

// Where the stream's time goes, for the log (debug, every few seconds): from the first report of a
// change to its grab, and the grab with its conversion.
class GrabTimes {
 public:
  void add(std::optional<std::chrono::steady_clock::duration> waited, std::chrono::steady_clock::duration grab,
           std::chrono::steady_clock::time_point now) {
    using Ms = std::chrono::duration<double, std::milli>;
    if (!molvex_core::log::enabled(molvex_core::log::Level::debug, kGrabTimesLog)) return;
    if (waited_.empty() && grab_.empty()) since_ = now;
    if (waited) waited_.push_back(Ms(*waited).count());
    grab_.push_back(Ms(grab).count());
    if (now - since_ < std::chrono::seconds(5) || grab_.size() > 100'000) return;
    molvex_core::log::debug(kGrabTimesLog, "[capture] 抓屏 {} 次：报告→抓取 中位 {:.2f}ms p95 {:.2f}ms，抓取+转换 中位 {:.2f}ms p95 {:.2f}ms",
                            grab_.size(), quantile(waited_, 0.5), quantile(waited_, 0.95), quantile(grab_, 0.5),
                            quantile(grab_, 0.95));
    waited_.clear();
    grab_.clear();
  }

 private:
  static constexpr std::string_view kGrabTimesLog = "molvex_platform::capture";
  static double quantile(std::vector<double>& v, double q) {
    if (v.empty()) return 0;
    auto at = v.begin() + std::ptrdiff_t(q * double(v.size() - 1));
    std::nth_element(v.begin(), at, v.end());
    return *at;
  }
  std::vector<double> waited_, grab_;
  std::chrono::steady_clock::time_point since_;
};

bool same_display(const ShareableDisplay& a, const ShareableDisplay& b) {
  return a.display_id == b.display_id && a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

bool same_config(const StreamConfig& a, const StreamConfig& b) {
  return a.width == b.width && a.height == b.height && a.fps == b.fps && a.bt709 == b.bt709;
}

// The grabber of the last stream that ended cleanly, kept warm for a while: the next stream of the
// same display and size (a viewer connecting again, a new session) starts with its connection, its
// shared segment and their pages already in place, where a new grabber's first grab pays for all of
// them (hundreds of milliseconds on a busy machine) just when a viewer waits for its first picture.
// One at a time; dropped after kKeepWarm, or at once when a stream of another kind starts.
class WarmGrabber {
 public:
  static constexpr auto kKeepWarm = std::chrono::seconds(60);

  static WarmGrabber& instance() {
    static WarmGrabber warm;
    return warm;
  }

  void keep(std::unique_ptr<X11Grabber> grabber, std::string name) {
    std::unique_ptr<X11Grabber> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped = std::exchange(grabber_, std::move(grabber));
      name_ = std::move(name);
      until_ = std::chrono::steady_clock::now() + kKeepWarm;
      if (!reaper_.joinable()) reaper_ = std::jthread([this](std::stop_token stop) { reap(stop); });
    }
    changed_.notify_all();
  }

  // The kept grabber when it fits and still works; whatever is kept goes either way.
  std::unique_ptr<X11Grabber> take(const std::string& name, const ShareableDisplay& display, const StreamConfig& config) {
    std::unique_ptr<X11Grabber> kept;
    {
      std::lock_guard lock(mutex_);
      kept = std::move(grabber_);
      if (!kept || name_ != name) return nullptr;
    }
    if (!same_display(kept->display(), display) || !same_config(kept->config(), config) || !kept->usable()) {
      return nullptr;
    }
    return kept;
  }

 private:
  void reap(std::stop_token stop) {
    // Started from a capture thread, whose name it would otherwise keep while no capture runs.
    molvex_core::set_thread_name("molvex-warm-cap");
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      if (!grabber_) {
        changed_.wait(lock, stop, [&] { return grabber_ != nullptr; });
        continue;
      }
      if (changed_.wait_until(lock, stop, until_, [&] { return !grabber_; })) continue;
      if (stop.stop_requested()) break;
      if (std::chrono::steady_clock::now() >= until_) {
        auto expired = std::move(grabber_);
        lock.unlock();
        expired.reset();  // closes its connection: not under the lock
        lock.lock();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::unique_ptr<X11Grabber> grabber_;
  std::string name_;
  std::chrono::steady_clock::time_point until_;
  std::jthread reaper_;  // last: stopped and joined before the rest goes
};

class X11ScreenStream final : public ScreenStream {
 public:
  X11ScreenStream(std::unique_ptr<X11Grabber> grabber, std::string name, const StreamConfig& config,
                  StreamHandlers handlers) {
    // One more than may be downstream: the stream keeps its last picture to copy unchanged rows from.
    auto pool = std::make_shared<PixelBufferPool>(config.width, config.height, kQueueDepth + 1);
    pool->warm_one(1);  // the first grab's buffer, made before the grab is wanted
    auto interval = std::chrono::nanoseconds(1'000'000'000LL / std::max<std::uint32_t>(config.fps, 1));
    // The thread owns the grabber, the pool and the handlers, so they live as long as it runs.
    thread_ = std::jthread([grabber = std::move(grabber), name = std::move(name), pool, interval,
                            handlers = std::move(handlers), wake = wake_](std::stop_token stop) mutable {
      molvex_core::set_thread_name("molvex-capture");
      molvex_core::raise_thread_priority(molvex_core::kMediaThreadNice);
      molvex_core::request_thread_slice(molvex_core::kShortWorkSlice);
      bool stopped = false;
      auto text = molvex_core::guarded(
          "抓屏线程", [&] { stopped = run(*grabber, *pool, interval, handlers, *wake, stop); });
      if (text && handlers.on_failed) handlers.on_failed(*text);
      // Stopped by its owner with the server still there: warm for the next stream of this display.
      if (!text && stopped && !grabber->broken()) WarmGrabber::instance().keep(std::move(grabber), std::move(name));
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

  void request_frame() override {
    wake_->grab_now.store(true);
    wake_->ring();
  }

 private:
  // True when it ended because it was stopped, false when the grabber failed.
  static bool run(X11Grabber& grabber, PixelBufferPool& pool, std::chrono::nanoseconds interval,
                  const StreamHandlers& handlers, StreamWake& wake, std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    // A stop or a requested grab wakes the wait at once. The descriptor outlives the callback.
    const int wake_fd = wake.fd;
    std::stop_callback on_stop(stop, [&wake] { wake.ring(); });
    // Grabs follow the screen's changes, at most one per interval, as a compositor-fed capture
    // delivers them: a still screen costs nothing and a change is grabbed as soon as the interval
    // allows, not on the next tick of a grid (half an interval later on average). Without DAMAGE,
    // or with no descriptor to wait on, every interval counts as changed. A grab every second even
    // without reports keeps the picture right should the server miss one.
    const bool watched = wake_fd >= 0 && grabber.watch_changes();
    constexpr auto kRefresh = std::chrono::seconds(1);
    bool changed = true;  // the first picture at once
    // The cap is kept as a long-run rate: `due` is when the next grab falls at the capped rate, and
    // a grab may come up to one interval early. A change drawn at the capped rate is then grabbed as
    // soon as it is drawn even when the drawing jitters; a strict spacing would carry one late
    // drawing's delay over to every grab after it.
    auto due = Clock::now();
    auto retry_at = due, last_grab = due, last_full = due;
    // The last picture delivered: a grab of the changed rows copies the others from it.
    PixelBufferRef previous;
    // A program draws a frame in several requests, and the first of them is reported at once: the
    // grab waits until the reports have been quiet for a moment (bounded), so it does not take half
    // a frame and leave the rest for the next grab an interval later.
    constexpr auto kQuiet = std::chrono::milliseconds(1), kSettleMax = std::chrono::milliseconds(4);
    auto first_report = due, last_report = due;
    bool asked = false;  // a grab was requested: taken at the cap's pace, without settling
    bool reported = false;  // the change waiting was reported (at first_report)
    GrabTimes times;
    while (!stop.stop_requested()) {
      if (watched && grabber.take_changes()) {
        last_report = Clock::now();
        if (!changed) {
          first_report = last_report;
          reported = true;
        }
        changed = true;
      }
      if (wake.grab_now.exchange(false)) asked = true;
      if (grabber.broken()) {
        if (handlers.on_stopped) handlers.on_stopped(*grabber.take_error());
        return false;
      }
      const auto now = Clock::now();
      const bool wanted = changed || asked || !watched || now - last_grab >= kRefresh;
      const auto capped = std::max(due - interval, retry_at);
      auto earliest = capped;
      if (watched && changed && !asked) earliest = std::max(earliest, std::min(last_report + kQuiet, first_report + kSettleMax));
      if (wanted && now >= earliest) {
        if (auto buffer = pool.acquire()) {
          // Everything at least once a second, should a change have gone unreported.
          const bool full = !watched || !previous || now - last_full >= kRefresh;
          if (full) last_full = now;
          if (!grabber.grab(*buffer, full ? nullptr : previous.get())) {
            if (handlers.on_stopped) handlers.on_stopped(*grabber.take_error());
            return false;
          }
          const auto grabbed = Clock::now();
          times.add(reported ? std::optional(now - first_report) : std::nullopt, grabbed - now, grabbed);
          reported = false;
          changed = false;
          asked = false;
          last_grab = now;
          due = std::max(due, now) + interval;
          previous = buffer;
          if (handlers.on_sample) handlers.on_sample(std::move(buffer));
        } else {
          retry_at = now + interval;  // every picture is still held downstream
        }
        continue;
      }
      const auto until = wanted ? earliest : last_grab + kRefresh;
      const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::clamp<Clock::duration>(until - Clock::now(), Clock::duration::zero(), kRefresh));
      // Time to spare: the next pictures' buffers are made now, pages and all, rather than by the
      // grabs that need them (the one asked for when a viewer connects among them).
      if (wait >= kWarmSlack && pool.warm_one(kWarmBuffers)) continue;
      timespec timeout{time_t(wait.count() / 1'000'000'000), long(wait.count() % 1'000'000'000)};
      // A change already waiting for the cap is grabbed then whatever else is drawn meanwhile: the
      // reports are left in the socket until the cap allows the grab (and read for the settling),
      // so a screen drawn at a high rate wakes the thread about once a grab, not once a drawing.
      const bool listen = watched && (!changed || now >= capped);
      pollfd fds[2] = {{wake_fd, POLLIN, 0}, {listen ? grabber.connection_fd() : -1, POLLIN, 0}};
      if (wait.count() > 0 && ppoll(fds, 2, &timeout, nullptr) > 0 && (fds[0].revents & POLLIN)) wake.drain();
    }
    return true;
  }

  std::shared_ptr<StreamWake> wake_ = std::make_shared<StreamWake>();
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
    auto grabber = WarmGrabber::instance().take(name_, display, config);
    if (!grabber) grabber = X11Grabber::create(name_, display, config, &error);
    if (!grabber) return StartError{StartStage::create, error};
    StartedStream started;
    started.color_matrix_error = grabber->color_matrix_error();
    started.stream = std::make_unique<X11ScreenStream>(std::move(grabber), name_, config, std::move(handlers));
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
