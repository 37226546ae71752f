#include "input/input_worker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/base/log.hpp"
#include "core/base/panic.hpp"
#include "core/base/thread_name.hpp"
#include "input/testing/recording_injector.hpp"

namespace molvex_input {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The process-wide logger is set once; the tests that read it look for their own lines.
std::string log_text() {
  static fs::path path = [] {
    fs::path dir = fs::temp_directory_path() / ("molvex-input-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    molvex_core::log::LoggerConfig config;
    config.path = dir / "molvex.log";
    molvex_core::log::install(config);
    return *config.path;
  }();
  molvex_core::log::flush();
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

InputMsg msg(InputEvent event, std::string platform = "") {
  // A 1920 x 1080 display to the right of a 1440-point one.
  return InputMsg{std::move(platform), 1440, 0, 1920, 1080, std::move(event)};
}

class InputWorkerTest : public ::testing::Test {
 protected:
  InputWorkerTest() : recording_(std::make_shared<InjectorRecording>()) {
    log_text();  // installs the logger before the worker writes to it
    auto [sender, receiver] = make_input_queue();
    sender_ = std::move(sender);
    receiver_ = std::make_unique<InputReceiver>(std::move(receiver));
  }

  void send(InputEvent event, std::string platform = "") { ASSERT_TRUE(sender_.send(msg(std::move(event), platform))); }
  void send_stop() { ASSERT_TRUE(sender_.send(std::nullopt)); }

  // Runs the worker on this thread over everything queued; the queue closes first unless a stop
  // message was queued.
  void run(std::string host = "mac") {
    sender_.close();
    InputWorkerHooks hooks{[this](const std::string& text) { notices_.push_back(text); },
                           recording_injector_factory(recording_)};
    input_thread_main(std::move(host), std::move(*receiver_), std::move(hooks));
  }

  std::shared_ptr<InjectorRecording> recording_;
  std::vector<std::string> notices_;
  InputSender sender_;
  std::unique_ptr<InputReceiver> receiver_;
};

TEST_F(InputWorkerTest, QueuedMovesCollapseToTheNewest) {
  for (int i = 1; i <= 10; ++i) send(MouseMove{i / 10.0, 0});
  send(MouseButton{0, true, 1});
  run();
  // The worker's final release lets the held button go.
  EXPECT_THAT(recording_->calls, ElementsAre("move 3359 0", "button 0 down 1", "button 0 up 1"));
}

TEST_F(InputWorkerTest, MoveFollowedByOtherEventIsKept) {
  send(MouseMove{0, 0});
  send(Wheel{0, 10});
  send(MouseMove{0.5, 0.5});
  run();
  EXPECT_THAT(recording_->calls, ElementsAre("move 1440 0", "scroll 0 10", "move 2400 540"));
}

TEST(DisplayPointTest, LandsOnWholePointsInsideTheDisplay) {
  struct Case {
    double v, origin, size, want;
  };
  const Case cases[] = {
      {1.0, 1440, 1920, 3359},  // never on the right edge
      {0.5, 1440, 1920, 2400},
      {-0.2, 1440, 1920, 1440},
      {0.00026, 1440, 1920, 1440},  // 0.4992 points rounds down
      {0.5, -1080, 1080, -540},
      {0.75, 0, 3, 2},               // 2.25 rounds to 2
      {0.5, 0, 1, 0},                // one-point display: always its only point
      {std::nan(""), 0, 100, 99},    // a NaN fraction is not limited by the clamp, only by the edge
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.v << " of " << c.size << " at " << c.origin);
    EXPECT_EQ(display_point(c.v, c.origin, c.size), c.want);
  }
  EXPECT_EQ(display_point(0.5, 10, std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
}

TEST(WheelDeltaStepsTest, Table) {
  struct Case {
    double delta;
    std::int32_t want;
  };
  const Case cases[] = {
      {0, 0}, {-0.0, 0}, {std::nan(""), 0}, {0.3, 1}, {0.5, 1}, {-0.5, 1}, {1.5, 2}, {2.5, 3},
      {-120, 120}, {10000, 10000}, {1e12, 2147483647}, {std::numeric_limits<double>::infinity(), 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delta);
    EXPECT_EQ(wheel_delta_steps(c.delta), c.want);
  }
}

TEST_F(InputWorkerTest, WheelKeepsSignAndScrollsAtLeastOne) {
  send(Wheel{0.3, -120});
  send(Wheel{-0.2, 0});
  run();
  EXPECT_THAT(recording_->calls, ElementsAre("scroll 1 -120", "scroll -1 0"));
}

TEST_F(InputWorkerTest, KeysAreRecordedOncePerCode) {
  InputWorkerState state("mac", {}, std::make_unique<RecordingInjector>(recording_));
  state.handle(msg(Key{"KeyA", true}));
  state.handle(msg(Key{"KeyA", true}));
  EXPECT_EQ(state.pressed_keys().size(), 1u);
  state.handle(msg(Key{"KeyA", false}));
  EXPECT_TRUE(state.pressed_keys().empty());
  state.handle(msg(Key{"KeyB", false}));  // never pressed: still released
  state.handle(msg(Key{"NoSuchKey", true}));
  EXPECT_TRUE(state.pressed_keys().empty());
  EXPECT_THAT(recording_->calls, ElementsAre("key KeyA down", "key KeyA down", "key KeyA up", "key KeyB up"));
}

TEST_F(InputWorkerTest, StopReleasesKeysLastFirstThenButtons) {
  send(Key{"ShiftLeft", true});
  send(Key{"KeyA", true});
  send(MouseButton{2, true, 1});
  send(MouseButton{0, true, 2});
  send(MouseButton{2, true, 1});  // already held: recorded once
  send_stop();
  send(Key{"KeyB", true});  // behind the stop message: never injected
  run();
  EXPECT_THAT(recording_->calls,
              ElementsAre("key ShiftLeft down", "key KeyA down", "button 2 down 1", "button 0 down 2",
                          "button 2 down 1", "key KeyA up", "key ShiftLeft up", "button 2 up 1", "button 0 up 1"));
}

TEST_F(InputWorkerTest, ReleaseAllEmptiesTheLists) {
  InputWorkerState state("mac", {}, std::make_unique<RecordingInjector>(recording_));
  state.handle(msg(Key{"ShiftLeft", true}));
  state.handle(msg(MouseButton{1, true, 1}));
  state.handle(msg(MouseButton{1, false, 1}));
  state.handle(msg(ReleaseAll{}));
  EXPECT_TRUE(state.pressed_keys().empty());
  EXPECT_TRUE(state.pressed_buttons().empty());
  state.handle(msg(ReleaseAll{}));  // nothing left to release
  EXPECT_THAT(recording_->calls,
              ElementsAre("key ShiftLeft down", "button 1 down 1", "button 1 up 1", "key ShiftLeft up"));
}

TEST_F(InputWorkerTest, ComboPressesInOrderAndReleasesInReverse) {
  InputWorkerState state("mac", {}, std::make_unique<RecordingInjector>(recording_));
  state.handle(msg(Key{"AltLeft", true}));
  state.handle(msg(Combo{{"MetaLeft", "NoSuchKey", "ShiftLeft", "KeyZ"}}));
  EXPECT_THAT(recording_->calls, ElementsAre("key AltLeft down", "key MetaLeft down", "key ShiftLeft down",
                                             "key KeyZ down", "key KeyZ up", "key ShiftLeft up", "key MetaLeft up"));
  ASSERT_EQ(state.pressed_keys().size(), 1u);
  EXPECT_EQ(state.pressed_keys()[0].code, "AltLeft");
}

TEST_F(InputWorkerTest, ControllerPlatformRuleFollowsTheHost) {
  struct Case {
    std::string host, controller, code, want;
  };
  const Case cases[] = {
      {"mac", "win", "ControlLeft", "MetaLeft"},
      {"mac", "mac", "ControlLeft", "ControlLeft"},
      {"linux", "mac", "MetaLeft", "ControlLeft"},
      {"linux", "mac", "MetaRight", "ControlRight"},
      {"linux", "win", "MetaLeft", "MetaLeft"},
      {"linux", "linux", "ControlLeft", "ControlLeft"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.controller + " on " + c.host + ": " + c.code);
    recording_->calls.clear();
    InputWorkerState state(c.host, {}, std::make_unique<RecordingInjector>(recording_));
    state.handle(msg(Key{c.code, true}, c.controller));
    state.handle(msg(Combo{{c.code}}, c.controller));
    ASSERT_EQ(state.pressed_keys().size(), 1u);
    EXPECT_EQ(state.pressed_keys()[0].code, c.want);  // the list keys on the remapped code
    EXPECT_THAT(recording_->calls,
                ElementsAre("key " + c.want + " down", "key " + c.want + " down", "key " + c.want + " up"));
  }
}

TEST_F(InputWorkerTest, PermissionNoticeIsGivenOnce) {
  recording_->permission_text = "被控端未授予「辅助功能」权限，无法控制鼠标键盘";
  send(ReleaseAll{});
  for (int i = 0; i < 5; ++i) send(Key{"KeyA", i % 2 == 0});
  send(MouseMove{0.1, 0.1});
  run();
  EXPECT_THAT(notices_, ElementsAre("被控端未授予「辅助功能」权限，无法控制鼠标键盘"));
  EXPECT_EQ(recording_->calls.size(), 7u);  // injected all the same, then the final release
}

TEST_F(InputWorkerTest, FailingInjectionDropsThatEventOnly) {
  recording_->before_call = [](const std::string& call) {
    if (call == "key KeyB down") throw std::runtime_error("注入失败");
    if (call == "scroll 0 5") molvex_core::panic("滚动失败");
  };
  send(Key{"KeyA", true});
  send(Key{"KeyB", true});
  send(Wheel{0, 5});
  send(Key{"KeyC", true});
  run();
  EXPECT_THAT(notices_, ElementsAre("被控端注入键盘鼠标时出错，已忽略这次操作"));  // once per worker
  // KeyB was recorded as pressed before its injection failed, so the final release covers it too.
  EXPECT_THAT(recording_->calls,
              ElementsAre("key KeyA down", "key KeyC down", "key KeyC up", "key KeyB up", "key KeyA up"));
  std::string log = log_text();
  EXPECT_THAT(log, HasSubstr("ERROR [input] 注入 kd 出错，已丢弃该事件：注入失败"));
  EXPECT_THAT(log, HasSubstr("ERROR [input] 注入 wh 出错，已丢弃该事件：滚动失败"));
}

TEST_F(InputWorkerTest, FailingFinalReleaseIsLoggedAndTheWorkerEnds) {
  send(Key{"KeyQ", true});
  recording_->before_call = [](const std::string& call) {
    if (call == "key KeyQ up") throw std::runtime_error("抬起失败");
  };
  run();
  EXPECT_THAT(log_text(), HasSubstr("ERROR [input] 会话结束时抬起按键出错：抬起失败"));
}

TEST(InputWorkerThreadTest, RunsOnANamedThreadUntilDropped) {
  auto recording = std::make_shared<InjectorRecording>();
  std::string thread_name;
  recording->before_call = [&](const std::string&) { thread_name = molvex_core::current_thread_name(); };
  InputWorker worker = start_input_worker("linux", {{}, recording_injector_factory(recording)});
  InputSender& sender = worker.sender;
  EXPECT_TRUE(sender.send(msg(Key{"MetaLeft", true}, "mac")));
  drop_input_worker(worker);
  EXPECT_EQ(thread_name, "molvex-input");
  EXPECT_THAT(recording->calls, ElementsAre("key ControlLeft down", "key ControlLeft up"));
  EXPECT_FALSE(sender.send(msg(MouseMove{})));  // the worker has gone
}

// A session that drops its worker without the stop message (its record destroyed) still gets the
// held keys released: the thread's stop request ends the wait.
TEST(InputWorkerThreadTest, DestroyingTheWorkerStopsIt) {
  auto recording = std::make_shared<InjectorRecording>();
  {
    InputWorker worker = start_input_worker("mac", {{}, recording_injector_factory(recording)});
    worker.sender.send(msg(Key{"AltLeft", true}));
    InputSender kept = std::move(worker.sender);  // the queue stays open
    worker.thread = {};
  }
  EXPECT_THAT(recording->calls, ElementsAre("key AltLeft down", "key AltLeft up"));
}

TEST(InputWorkerThreadTest, SendToEndedWorkerIsDropped) {
  auto [sender, receiver] = make_input_queue();
  { InputReceiver gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(std::nullopt));
}

TEST(EventShortNameTest, Names) {
  EXPECT_EQ(event_short_name(MouseMove{}), "mm");
  EXPECT_EQ(event_short_name(MouseButton{0, true, 1}), "md");
  EXPECT_EQ(event_short_name(MouseButton{0, false, 1}), "mu");
  EXPECT_EQ(event_short_name(Wheel{}), "wh");
  EXPECT_EQ(event_short_name(Key{"KeyA", true}), "kd");
  EXPECT_EQ(event_short_name(Key{"KeyA", false}), "ku");
  EXPECT_EQ(event_short_name(Combo{}), "combo");
  EXPECT_EQ(event_short_name(ReleaseAll{}), "release-all");
}

}  // namespace
}  // namespace molvex_input
