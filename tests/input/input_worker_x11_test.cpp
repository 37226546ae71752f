// The input worker with the desktop injector against a real X server (Xvfb from the test's
// wrapper, 1920 x 1080), observed through a test window on its own connection.
#include "input/input_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "platform/injector/testing/x11_event_logger.hpp"

namespace molvex_input {
namespace {

namespace inj = molvex_platform::injector;
using Kind = inj::LoggedEvent::Kind;
using namespace std::chrono_literals;

std::size_t count(const std::vector<inj::LoggedEvent>& events, Kind kind, unsigned int detail = 0) {
  return std::count_if(events.begin(), events.end(), [&](const inj::LoggedEvent& e) {
    return e.kind == kind && (detail == 0 || e.detail == detail);
  });
}

class InputWorkerX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = inj::X11EventLogger::open();
    ASSERT_TRUE(logger_) << "no X display";
    worker_ = start_input_worker("linux", {[this](const std::string& text) {
                                             std::lock_guard lock(mutex_);
                                             notices_.push_back(text);
                                           },
                                           {}});
  }
  void TearDown() override {
    if (worker_.thread.joinable()) drop_input_worker(worker_);
  }

  void send(InputEvent event, std::string platform = "win") {
    ASSERT_EQ(worker_.sender.send(InputMsg{std::move(platform), 0, 0, 1920, 1080, std::move(event)}),
              InputSender::Result::sent);
  }
  std::vector<inj::LoggedEvent> wait_count(Kind kind, std::size_t n, unsigned int detail = 0) {
    return logger_->wait_for([&](const auto& events) { return count(events, kind, detail) >= n; }, 5s);
  }
  // Waits until the server sees no key held (or the time is up).
  std::vector<unsigned int> keys_down_after_release() {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    auto down = logger_->keys_down();
    while (!down.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      down = logger_->keys_down();
    }
    return down;
  }

  std::unique_ptr<inj::X11EventLogger> logger_;
  InputWorker worker_;
  std::mutex mutex_;
  std::vector<std::string> notices_;
};

TEST_F(InputWorkerX11Test, PointerClickAndWheelReachTheServer) {
  send(MouseMove{0.25, 0.5});
  auto events = logger_->wait_for([](const auto& ev) { return !ev.empty() && ev.back().x == 480; }, 5s);
  EXPECT_EQ(logger_->pointer(), std::make_pair(480, 540));

  logger_->clear();
  send(MouseButton{0, true, 1});
  send(MouseButton{0, false, 1});
  events = wait_count(Kind::button_release, 1, 1);
  ASSERT_EQ(count(events, Kind::button_press, 1), 1u);
  EXPECT_EQ(events.front().x, 480);
  EXPECT_EQ(events.front().y, 540);

  // Scrolling down 96 px is two clicks of button 5; 48 px to the left one click of button 6.
  logger_->clear();
  send(Wheel{0, 96});
  send(Wheel{-48, 0});
  events = wait_count(Kind::button_release, 3);
  EXPECT_EQ(count(events, Kind::button_press, 5), 2u);
  EXPECT_EQ(count(events, Kind::button_press, 6), 1u);
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(notices_.empty());  // the X display grants injection
}

TEST_F(InputWorkerX11Test, MacCommandShortcutArrivesAsControl) {
  send(Key{"MetaLeft", true}, "mac");
  send(Key{"KeyC", true}, "mac");
  send(Key{"KeyC", false}, "mac");
  send(Key{"MetaLeft", false}, "mac");
  auto events = wait_count(Kind::key_release, 2);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].keysym, 0xffe3u);  // Control_L
  EXPECT_EQ(events[1].keysym, static_cast<unsigned long>('c'));
  EXPECT_TRUE(events[1].state & inj::kXControlMask);
}

TEST_F(InputWorkerX11Test, ReleaseAllAndStopReleaseWhatIsHeld) {
  send(MouseMove{0.1, 0.1});
  send(Key{"ShiftLeft", true});
  send(Key{"KeyA", true});
  send(MouseButton{0, true, 1});
  wait_count(Kind::button_press, 1, 1);
  EXPECT_EQ(logger_->keys_down().size(), 1u);  // Shift; the letter, which the server repeats, is let go at once
  EXPECT_TRUE(logger_->pointer_state() & inj::kXButton1Mask);

  send(ReleaseAll{});
  wait_count(Kind::button_release, 1, 1);
  EXPECT_TRUE(keys_down_after_release().empty());
  EXPECT_FALSE(logger_->pointer_state() & inj::kXButton1Mask);

  // Keys still held when the session ends are released by the worker's stop.
  logger_->clear();
  send(Key{"ControlRight", true});
  wait_count(Kind::key_press, 1);
  EXPECT_EQ(logger_->keys_down().size(), 1u);
  drop_input_worker(worker_);
  EXPECT_TRUE(keys_down_after_release().empty());
}

}  // namespace
}  // namespace molvex_input
