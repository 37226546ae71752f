// Runs under tests/tools/with-xvfb; the server killed here is a private one.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <thread>

#include "platform/cursor/cursor.hpp"
#include "tests/platform/xtest/private_xvfb.hpp"

namespace molvex_platform::cursor {
namespace {

using namespace std::chrono_literals;

// Motion a device makes (XTest here) is reported, a still pointer waits the time out, and a server
// that went away leaves every wait as long as asked, never a loop that returns at once.
TEST(X11CursorWatch, ReportsMotionWaitsWhenStillAndWhenTheServerIsGone) {
  molvex_test::PrivateXvfb xvfb;
  ASSERT_TRUE(xvfb.ready());
  auto watch = make_x11_cursor_watch(xvfb.name());
  ASSERT_TRUE(watch);
  std::stop_source stop;
  EXPECT_FALSE(watch->wait(100ms, stop.get_token()));  // nothing happened
  Display* dpy = XOpenDisplay(xvfb.name().c_str());
  ASSERT_TRUE(dpy);
  XTestFakeMotionEvent(dpy, -1, 100, 120, CurrentTime);
  XSync(dpy, False);
  auto seen = watch->wait(5s, stop.get_token());
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->moved);
  XCloseDisplay(dpy);
  xvfb.kill();
  for (int i = 0; i < 3; ++i) {
    const auto from = std::chrono::steady_clock::now();
    EXPECT_FALSE(watch->wait(150ms, stop.get_token()));
    EXPECT_GE(std::chrono::steady_clock::now() - from, 140ms) << "wait " << i;
  }
  // A stop ends a wait at once.
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  const auto from = std::chrono::steady_clock::now();
  EXPECT_FALSE(watch->wait(10s, stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - from, 5s);
  stopper.join();
}

}  // namespace
}  // namespace molvex_platform::cursor
