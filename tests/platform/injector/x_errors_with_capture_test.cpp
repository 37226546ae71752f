// Screen capture and the XTest injector in one process, under tests/tools/with-xvfb: X error
// handlers are process-wide, so each layer must get its own connection's errors and no other's.
#include <gtest/gtest.h>  // before the X headers: X.h defines None and Bool as macros

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/capture/capture.hpp"
#include "platform/injector/impl/x11_poster.hpp"
#include "tests/core/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
namespace cap = molvex_platform::capture;
namespace inj = molvex_platform::injector;

// What one capture stream reported.
struct StreamLog {
  std::mutex mutex;
  std::condition_variable cv;
  int samples = 0;
  std::optional<std::string> stopped;

  cap::StreamHandlers handlers() {
    return {[this](cap::PixelBufferRef) { note([&] { ++samples; }); },
            [this](const std::string& reason) { note([&] { stopped = reason; }); },
            [this](const std::string& message) { note([&] { stopped = "failed: " + message; }); }};
  }
  template <class F>
  void note(F change) {
    std::lock_guard lock(mutex);
    change();
    cv.notify_all();
  }
  template <class P>
  bool wait(P done) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return done(*this); });
  }
  // Waits for a few more pictures; the stop reason if the stream ended instead.
  std::optional<std::string> keeps_running() {
    std::unique_lock lock(mutex);
    int from = samples;
    cv.wait_for(lock, 10s, [&] { return samples >= from + 3 || stopped; });
    if (samples < from + 3 && !stopped) return "no pictures";
    return stopped;
  }
};

std::unique_ptr<cap::ScreenStream> start(cap::ScreenCapture& capture, const cap::ShareableDisplay& display,
                                         StreamLog& log) {
  auto started = capture.start(display, cap::StreamConfig{320, 180, 30}, log.handlers());
  if (auto* failed = std::get_if<cap::StartError>(&started)) {
    ADD_FAILURE() << failed->text;
    return nullptr;
  }
  return std::move(std::get<cap::StartedStream>(started).stream);
}

TEST(XErrorsWithCapture, EachErrorReachesTheLayerThatCausedIt) {
  molvex_test::LogCapture log;
  inj::X11Poster poster(molvex_platform::xdisplay::XConnection::open("", nullptr), {});
  ASSERT_TRUE(poster.process_trusted());
  auto capture = cap::make_x11_screen_capture();
  StreamLog whole;
  auto whole_stream = start(*capture, {0, 0, 0, 1920, 1080}, whole);
  ASSERT_TRUE(whole_stream);
  ASSERT_TRUE(whole.wait([](auto& s) { return s.samples >= 1; }));

  // The injector's request fails: the XTest pointer has no button 200.
  Display* injector_display = poster.connection()->get();
  XTestFakeButtonEvent(injector_display, 200, True, CurrentTime);
  XSync(injector_display, False);
  poster.post_pointer(inj::PointerEvent{});
  std::string logged = log.text();
  EXPECT_NE(logged.find("[input] 注入键盘鼠标出错：X 错误 BadValue"), std::string::npos) << logged;
  EXPECT_EQ(whole.keeps_running(), std::nullopt);

  // Capture's request fails: an area reaching past the right edge of the screen is a BadMatch.
  StreamLog over;
  auto over_stream = start(*capture, {0, 1800, 0, 400, 300}, over);
  ASSERT_TRUE(over_stream);
  ASSERT_TRUE(over.wait([](auto& s) { return s.stopped.has_value(); }));
  std::string reason = *over.stopped;  // set once, before the wait saw it
  EXPECT_NE(reason.find("BadMatch"), std::string::npos) << reason;
  poster.post_pointer(inj::PointerEvent{});
  EXPECT_EQ(poster.connection()->trap_errors([] {}), std::nullopt);
  EXPECT_EQ(poster.connection()->take_error(), std::nullopt);
  EXPECT_EQ(log.text().find("BadMatch"), std::string::npos) << log.text();
  EXPECT_EQ(whole.keeps_running(), std::nullopt);
}

}  // namespace
