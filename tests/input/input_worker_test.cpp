#include "input/input_worker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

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

  void send(InputEvent event, std::string platform = "") {
    ASSERT_EQ(sender_.send(msg(std::move(event), platform)), InputSender::Result::sent);
  }

  // Runs the worker on this thread over everything queued; the queue closes first.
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

TEST_F(InputWorkerTest, EndReleasesKeysLastFirstThenButtons) {
  send(Key{"ShiftLeft", true});
  send(Key{"KeyA", true});
  send(MouseButton{2, true, 1});
  send(MouseButton{0, true, 2});
  send(MouseButton{2, true, 1});  // already held: recorded once
  run();
  EXPECT_THAT(recording_->calls,
              ElementsAre("key ShiftLeft down", "key KeyA down", "button 2 down 1", "button 0 down 2",
                          "button 2 down 1", "key KeyA up", "key ShiftLeft up", "button 2 up 1", "button 0 up 1"));
}

TEST_F(InputWorkerTest, StopDropsWhatIsQueuedAndRefusesMore) {
  send(Key{"KeyB", true});
  EXPECT_TRUE(sender_.stop());
  EXPECT_EQ(sender_.send(msg(Key{"KeyC", true})), InputSender::Result::closed);
  run();
  EXPECT_TRUE(recording_->calls.empty());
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
  InputWorker worker = start_input_worker("linux", {{}, recording_injector_factory(recording)});
  InputSender& sender = worker.sender;
  // The press is taken before the worker's queue closes: run the worker until it has injected it.
  std::atomic<bool> pressed{false};
  recording->before_call = [&](const std::string& call) {
    thread_name = molvex_core::current_thread_name();
    if (call.ends_with("down")) pressed = true;
  };
  EXPECT_EQ(sender.send(msg(Key{"MetaLeft", true}, "mac")), InputSender::Result::sent);
  for (int i = 0; i < 1000 && !pressed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  drop_input_worker(worker);
  EXPECT_EQ(thread_name, "molvex-input");
  EXPECT_THAT(recording->calls, ElementsAre("key ControlLeft down", "key ControlLeft up"));
  EXPECT_EQ(sender.send(msg(MouseMove{})), InputSender::Result::closed);  // the worker has gone
}

// A session that drops its worker without the stop message (its record destroyed) still gets the
// held keys released: the thread's stop request ends the wait.
TEST(InputWorkerThreadTest, DestroyingTheWorkerStopsIt) {
  auto recording = std::make_shared<InjectorRecording>();
  {
    InputWorker worker = start_input_worker("mac", {{}, recording_injector_factory(recording)});
    std::atomic<bool> pressed{false};
    recording->before_call = [&](const std::string&) { pressed = true; };
    worker.sender.send(msg(Key{"AltLeft", true}));
    for (int i = 0; i < 1000 && !pressed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    InputSender kept = std::move(worker.sender);  // the queue stays open
    worker.thread = {};
  }
  EXPECT_THAT(recording->calls, ElementsAre("key AltLeft down", "key AltLeft up"));
}

TEST(InputWorkerThreadTest, SendToEndedWorkerIsDropped) {
  auto [sender, receiver] = make_input_queue();
  { InputReceiver gone = std::move(receiver); }
  EXPECT_EQ(sender.send(msg(MouseMove{})), InputSender::Result::closed);
}

// The viewer fills the queue: it holds at most 512 messages and 256 KiB of weight, a message
// weighing its texts plus 64 per desktop event it becomes. A move behind a move takes its place.
TEST(InputQueueTest, BoundedByCountAndWeight) {
  EXPECT_EQ(input_weight(msg(MouseMove{})), 64u);
  EXPECT_EQ(input_weight(msg(Key{"KeyA", true}, "win")), 64u + 4 + 3);
  EXPECT_EQ(input_weight(msg(Combo{{"ControlLeft", "KeyC"}})), 4 * 64u + 11 + 4);
  EXPECT_EQ(input_weight(msg(Wheel{0, 96})), 4 * 64u);          // two X clicks, each pressed and released
  EXPECT_EQ(input_weight(msg(Wheel{-10000, 10000})), 836 * 64u);  // 209 clicks each way
  EXPECT_EQ(input_weight(msg(Wheel{0, 1e300})), std::size_t{2} * 64 * 20833334);  // counted up to 1e9 px

  struct Case {
    const char* name;
    InputEvent event;
    std::size_t fits;
  };
  const Case cases[] = {
      {"keys, by count", Key{"KeyA", true}, 512},
      {"combos, by weight", Combo{std::vector<std::string>(16, "KeyA")}, 262144 / (32 * 64 + 64)},
      {"wheels, by weight", Wheel{-10000, 10000}, 262144 / (836 * 64)},
      {"a wheel heavier than the bound", Wheel{0, 1e300}, 0},
      {"moves, collapsed", MouseMove{0.5, 0.5}, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = make_input_queue();
    std::size_t sent = 0;
    while (sent < 100000 && sender.send(msg(c.event)) == InputSender::Result::sent) ++sent;
    EXPECT_EQ(sent, c.fits);
    std::size_t taken = 0;
    for (InputMsg out; receiver.try_recv(out) == InputReceiver::Status::message;) ++taken;
    EXPECT_EQ(taken, std::min<std::size_t>(c.fits, std::holds_alternative<MouseMove>(c.event) ? 1 : c.fits));
    // Taking frees the room again.
    EXPECT_EQ(sender.send(msg(c.event)), c.fits == 0 ? InputSender::Result::full : InputSender::Result::sent);
  }
}

// A stop while the worker works through a backlog: it waits for the message in hand, drops the
// rest, and after it returns the worker only releases what it holds.
TEST(InputWorkerThreadTest, StopDropsTheBacklogAndOnlyReleasesAfterwards) {
  auto recording = std::make_shared<InjectorRecording>();
  std::atomic<std::size_t> calls{0};
  recording->before_call = [&](const std::string&) {
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  InputWorker worker = start_input_worker("linux", {{}, recording_injector_factory(recording)});
  ASSERT_EQ(worker.sender.send(msg(Key{"ShiftLeft", true})), InputSender::Result::sent);
  std::size_t queued = 0;
  while (worker.sender.send(msg(Combo{{"KeyA", "KeyB", "KeyC"}})) == InputSender::Result::sent) ++queued;
  EXPECT_GT(queued, 100u);
  for (int i = 0; i < 1000 && calls < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::size_t before_stop = calls.load();
  EXPECT_TRUE(worker.sender.stop());
  const std::size_t at_stop = calls.load();
  // The stop waited for the combo in hand (six calls) and for nothing queued behind it; the worker
  // may already be releasing what it holds.
  EXPECT_LE(at_stop, before_stop + 6 + 1);
  EXPECT_EQ(worker.sender.send(msg(Key{"KeyD", true})), InputSender::Result::closed);
  drop_input_worker(worker);
  const auto& made = recording->calls;
  ASSERT_GE(made.size(), 2u);
  EXPECT_EQ(made.front(), "key ShiftLeft down");
  EXPECT_EQ(made.back(), "key ShiftLeft up");
  EXPECT_EQ((made.size() - 2) % 6, 0u) << "a combo was cut short: " << ::testing::PrintToString(made);
  EXPECT_LE(made.size(), at_stop + 1) << "something queued acted after the stop";
  EXPECT_LT(at_stop, 1 + 6 * queued);  // the backlog was not worked off
}

// A desktop that stops answering in the middle of an event does not hold the session that drops
// the worker: the stop and the join each give up after their bound.
TEST(InputWorkerThreadTest, AHungInjectorIsLetGoWithinItsBound) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int entered = 0;
  };
  auto gate = std::make_shared<Gate>();
  auto recording = std::make_shared<InjectorRecording>();
  recording->before_call = [gate](const std::string&) {
    std::unique_lock lock(gate->mutex);
    ++gate->entered;
    gate->cv.notify_all();
    gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->open; });
  };
  InputWorker worker = start_input_worker("linux", {{}, recording_injector_factory(recording)});
  ASSERT_EQ(worker.sender.send(msg(Key{"KeyA", true})), InputSender::Result::sent);
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->entered > 0; }));
  }
  auto started = std::chrono::steady_clock::now();
  drop_input_worker(worker);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kInputStopWait + kInputJoinLimit + std::chrono::seconds(2));
  std::unique_lock lock(gate->mutex);
  gate->open = true;  // the let-go thread finishes on its own, releasing the key it pressed
  gate->cv.notify_all();
  EXPECT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->entered >= 2; }));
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
