/*
 * Tests how UI events travel from the core's critical sections to the sink, and how timer events
 * act on session and host state. A CoreLock gathers the events pushed during one section into a
 * batch on the events queue. The pump hands those events to the sink in section order, turns
 * StateChanged into a debounced app-state publish and schedules timers on the fixture's manual
 * clock. Most tests call start, install the sink, push events under a CoreLock, call sync_pump so
 * the pump has scheduled everything, and then advance the manual time. They then check sessions,
 * the messages the loopback link sent, or the recorded app states.
 */
#include "core/event_pump.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "core/sessions.hpp"
#include "tests/core/core_fixture.hpp"

namespace molvex_core {
namespace {

using namespace std::chrono_literals;
using testing::CoreFixture;

// Keeps only the labels of SessionSignal events, so a test can check shell events while
// StateChanged, focus markers and other kinds are ignored.
std::vector<std::string> labels_of(const std::vector<UiEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (auto* s = std::get_if<ui::SessionSignal>(&e)) out.push_back(s->label);
  }
  return out;
}

TEST(CoreLockTest, OneBatchPerSectionAndNoneForAnEmptySection) {
  CoreInner inner;
  // The queue is supplied by hand and no pump drains it, so whatever a section pushes stays on it
  // to be counted.
  inner.events_tx = std::make_shared<MpscQueue<UiBatch>>();
  { CoreLock lock(inner); }
  EXPECT_EQ(inner.events_tx->size(), 0u);
  {
    CoreLock lock(inner);
    push_ui_event(*lock, ui::StateChanged{});
    push_ui_event(*lock, ui::CloseWindow{"viewer-a"});
  }
  ASSERT_EQ(inner.events_tx->size(), 1u);
  auto batch = inner.events_tx->try_pop();
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[1].index(), 6u);
}

class EventPumpTest : public CoreFixture {};

TEST_F(EventPumpTest, SinkSeesEventsInTheOrderTheCriticalSectionsRan) {
  start();
  install_sink();
  // Incremented only while the lock is held, so its value orders the critical sections as they
  // actually ran, not as the threads were started.
  std::atomic<int> sequence{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        CoreLock lock(core);
        const int n = sequence++;  // under the lock: the order of the sections
        push_ui_event(*lock, ui::SessionSignal{std::to_string(n), Json{{"part", 1}}});
        push_ui_event(*lock, ui::SessionSignal{std::to_string(n), Json{{"part", 2}}});
      }
    });
  }
  for (auto& c : callers) c.join();
  // 4 threads × 50 sections × 2 events each give the 400 events waited for.
  ASSERT_TRUE(recorder.wait_events(400));
  auto events = recorder.events();
  ASSERT_EQ(events.size(), 400u);
  // Event i must be part i%2+1 of section i/2. For example, event 7 is part 2 of section 3, so two
  // sections' events are never interleaved and batches arrive in lock order.
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& s = std::get<ui::SessionSignal>(events[i]);
    EXPECT_EQ(s.label, std::to_string(i / 2));
    EXPECT_EQ(s.message["part"], static_cast<int>(i % 2) + 1);
  }
}

// The shell's handlers lock the core from inside on_event; a throwing handler must not stop the pump.
TEST_F(EventPumpTest, TheSinkMayReenterTheCoreAndAFailingCallDoesNotStopThePump) {
  start();
  auto seen = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  auto sink = std::make_shared<UiSink>();
  // The handler runs on the pump's side while the test thread polls the list, so every access to
  // it goes through the shared mutex.
  sink->on_event = [seen, mutex](const Core& c, UiEvent event) {
    auto* close = std::get_if<ui::CloseWindow>(&event);
    if (!close) return;
    {
      std::lock_guard lock(*mutex);
      seen->push_back(close->label);
    }
    if (close->label == "throw") throw std::runtime_error("handler failed");
    // Locking the core from inside the handler queues a new batch behind the one being delivered,
    // so from-sink is expected after last, not right after first.
    if (close->label == "first") {
      CoreLock lock(c);
      push_ui_event(*lock, ui::CloseWindow{"from-sink"});
    }
  };
  set_ui_sink(core, sink);
  {
    CoreLock lock(core);
    for (const char* label : {"first", "throw", "last"}) push_ui_event(*lock, ui::CloseWindow{label});
  }
  // Polls for up to 500 × 10 ms until all four labels are seen; the check below reports any that
  // never came.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(*mutex);
      if (seen->size() == 4) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(*mutex);
  EXPECT_EQ(*seen, (std::vector<std::string>{"first", "throw", "last", "from-sink"}));
}

TEST_F(EventPumpTest, BeforeTheSinkShellEventsAreLostButStateChangesStillSchedulePublishes) {
  start();
  ASSERT_TRUE(time->wait_pending(1));  // the presence ticker's next tick
  {
    CoreLock lock(core);
    // Pushed before any sink exists: this shell event is expected to be dropped, while the
    // StateChanged after it must still schedule a publish.
    push_ui_event(*lock, ui::SessionSignal{"viewer-lost", Json::object()});
    push_ui_event(*lock, ui::StateChanged{});
  }
  // A far timer queued after the batch: once it is scheduled the pump is past the batch. Waiting for
  // the publish alone is not enough, as the start-up's first look at the keyring may schedule one.
  constexpr std::uint64_t kMarkerMs = 987'654'321;
  {
    CoreLock lock(core);
    push_ui_event(*lock, ui::Timer{LockoutEnd{}, kMarkerMs});
  }
  // Polls until the marker delay shows among the pending timers, which proves the earlier batch
  // was handled.
  for (int i = 0; i < 500 && std::ranges::count(time->pending_delays(), kMarkerMs) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(std::ranges::count(time->pending_delays(), kMarkerMs), 1);
  // Exactly one pending publish, even though start-up may have asked for one too: requests made
  // while one is pending do not add a second timer.
  ASSERT_EQ(std::ranges::count(time->pending_delays(), kPublishDebounceMs), 1);
  install_sink();  // the publish is already pending: no second one
  sync_pump();
  // The SessionSignal lost before the sink came is not replayed later.
  EXPECT_TRUE(labels_of(events()).empty());
  time->advance(kPublishDebounceMs);
  ASSERT_TRUE(recorder.wait_app_states(1));
  // The extra sleep gives a duplicate publish time to appear before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(recorder.app_states().size(), 1u);
}

TEST_F(EventPumpTest, RealTimersPublishAndFire) {
  // Clearing clock and timers gives the core none of the manual ones, so the 20 ms ConnectTimeout
  // below has to fire without any advance.
  start([](CoreOptions& o) {
    o.clock.reset();
    o.timers.reset();
  });
  install_sink();
  ASSERT_TRUE(recorder.wait_app_states(1));
  // No lockout has been set, so the first published state reports 0.
  const std::uint64_t now = recorder.app_states()[0]["hostLockedUntil"];
  EXPECT_EQ(now, 0u);
  {
    CoreLock lock(core);
    lock->outgoing.push_back(new_outgoing_session("t", "123456789"));
    push_ui_event(*lock, ui::Timer{ConnectTimeout{"t"}, 20});
  }
  for (int i = 0; i < 500; ++i) {
    {
      CoreLock lock(core);
      if (lock->outgoing[0].state == OutgoingState::ended) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  CoreLock lock(core);
  EXPECT_EQ(lock->outgoing[0].state, OutgoingState::ended);
}

TEST_F(EventPumpTest, ASecondSinkIsDroppedButStillRequestsConnect) {
  start();
  testing::RecordingSink second;
  // Each set_ui_sink sends a connect to the link, the dropped second one too, so two connects are
  // expected while the second sink stays empty.
  set_ui_sink(core, recorder.sink());
  set_ui_sink(core, second.sink());
  sync_pump();
  EXPECT_TRUE(second.events().empty());
  EXPECT_EQ(link.take_commands(), (std::vector<SignalCommand>{SignalCommand::connect, SignalCommand::connect}));
}

TEST_F(EventPumpTest, OneAppStatePerBurstWithTheKeysInOrder) {
  start();
  install_sink();
  sync_pump();
  time->advance(kPublishDebounceMs);  // the publish set_ui_sink asked for
  ASSERT_TRUE(recorder.wait_app_states(1));
  // Ten separate sections, each with one StateChanged, must still come out as a single publish
  // once the debounce elapses.
  for (int i = 0; i < 10; ++i) {
    CoreLock lock(core);
    push_ui_event(*lock, ui::StateChanged{});
  }
  sync_pump();
  // With kPublishDebounceMs - 1 elapsed nothing is published yet; the remaining 1 ms releases
  // exactly one more state.
  time->advance(kPublishDebounceMs - 1);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(recorder.app_states().size(), 1u);
  time->advance(1);
  ASSERT_TRUE(recorder.wait_app_states(2));
  std::this_thread::sleep_for(50ms);
  auto states = recorder.app_states();
  ASSERT_EQ(states.size(), 2u);
  std::vector<std::string> keys;
  // Keys are collected in iteration order, so the expected list pins the order in which the
  // app-state JSON keeps them.
  for (const auto& [k, v] : states[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "deviceId", "deviceName", "platform", "online", "serverUrl", "serverUrlLocked",
                      "serverInsecure", "serverSecure", "serverError", "allowRemote", "verifyMode", "tempCode",
                      "hasFixedPassword", "refreshAfterSession", "requireConfirm", "launchAtLogin",
                      "defaultQuality", "updateAutoCheck", "activeSessions", "hostLockedUntil", "version",
                      "fixedPasswordNeedsReset", "serverErrorDetail", "serverRetryAt", "fixedPasswordUnavailable",
                      "keyringUnlock"}));
  EXPECT_EQ(states[1]["platform"], "linux");
  EXPECT_EQ(states[1]["deviceId"], nullptr);
}

// Timers act only while their session is still in the state they guard.
TEST_F(EventPumpTest, ConnectTimeoutEndsOnlyAConnectingSession) {
  start();
  install_sink();
  link.set_connected(true);
  {
    CoreLock lock(core);
    // c0 is still connecting and c1 is already challenged; the third timer names a session that
    // does not exist and must change nothing.
    for (auto [id, st] : {std::pair{"c0", OutgoingState::connecting}, std::pair{"c1", OutgoingState::challenged}}) {
      auto s = new_outgoing_session(id, "123456789");
      s.state = st;
      lock->outgoing.push_back(std::move(s));
      push_ui_event(*lock, ui::Timer{ConnectTimeout{id}, kConnectTimeoutMs});
    }
    push_ui_event(*lock, ui::Timer{ConnectTimeout{"gone"}, kConnectTimeoutMs});
  }
  sync_pump();
  // One millisecond before the timeout even c0 is untouched.
  time->advance(kConnectTimeoutMs - 1);
  {
    CoreLock lock(core);
    EXPECT_EQ(lock->outgoing[0].state, OutgoingState::connecting);
  }
  time->advance(1);
  CoreLock lock(core);
  EXPECT_EQ(lock->outgoing[0].state, OutgoingState::ended);
  // The ended session queues a connect-error page for its window, and exactly one bye goes out,
  // naming only c0.
  EXPECT_EQ(lock->outgoing[0].page_queue.front(), (Json{{"kind", "connect-error"}, {"reason", "timeout"}}));
  EXPECT_EQ(lock->outgoing[1].state, OutgoingState::challenged);
  auto sent = link.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Json{{"type", "bye"}, {"connId", "c0"}, {"reason", "timeout"}}));
}

TEST_F(EventPumpTest, RequestTimeoutEndsOnlyARequestBelowActive) {
  start();
  install_sink();
  link.set_connected(true);
  {
    CoreLock lock(core);
    // r0 and r1 are below active and expire, while r2 is active and stays. Two byes are expected,
    // the second for r1.
    for (auto [id, st] : {std::pair{"r0", IncomingState::challenged}, std::pair{"r1", IncomingState::awaiting_confirm},
                          std::pair{"r2", IncomingState::active}}) {
      IncomingSession s;
      s.conn_id = id;
      s.peer_id = "987654321";
      s.state = st;
      lock->incoming.push_back(s);
      push_ui_event(*lock, ui::Timer{RequestTimeout{id}, kRequestTimeoutMs});
    }
  }
  sync_pump();
  time->advance(kRequestTimeoutMs);
  CoreLock lock(core);
  ASSERT_EQ(lock->incoming.size(), 1u);
  EXPECT_EQ(lock->incoming[0].conn_id, "r2");
  auto sent = link.take_sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], (Json{{"type", "bye"}, {"connId", "r1"}, {"reason", "timeout"}}));
}

TEST_F(EventPumpTest, ConfirmTimeoutRejectsOnlyTheCurrentGeneration) {
  start();
  install_sink();
  link.set_connected(true);
  {
    CoreLock lock(core);
    IncomingSession s;
    s.conn_id = "q";
    s.state = IncomingState::awaiting_confirm;
    s.confirm_generation = 3;
    lock->incoming.push_back(s);
    // This generation-2 timer fires 1 ms before the generation-3 one and must be ignored, because
    // the session's current generation is 3.
    push_ui_event(*lock, ui::Timer{ConfirmTimeout{"q", 2}, kConfirmTimeoutMs - 1});
    push_ui_event(*lock, ui::Timer{ConfirmTimeout{"q", 3}, kConfirmTimeoutMs});
  }
  sync_pump();
  time->advance(kConfirmTimeoutMs - 1);
  {
    CoreLock lock(core);
    EXPECT_EQ(lock->incoming.size(), 1u);  // a stale generation is ignored
  }
  time->advance(1);
  CoreLock lock(core);
  EXPECT_TRUE(lock->incoming.empty());
  auto sent = link.take_sent();
  ASSERT_EQ(sent.size(), 2u);
  // The reject is the first of the two messages sent, and it carries data.reason "rejected".
  EXPECT_EQ(sent[0]["data"]["reason"], "rejected");
}

TEST_F(EventPumpTest, LockoutEndRepublishesTheState) {
  start();
  install_sink();
  sync_pump();
  time->advance(kPublishDebounceMs);
  ASSERT_TRUE(recorder.wait_app_states(1));
  {
    CoreLock lock(core);
    // The lockout ends 500 ms before the LockoutEnd timer fires, so when it runs the host is no
    // longer locked and the republished hostLockedUntil is 0.
    lock->global_locked_until = time->now_ms() + kLockoutEndMs - 500;
    push_ui_event(*lock, ui::Timer{LockoutEnd{}, kLockoutEndMs});
  }
  // Syncing between the advances makes sure the pump schedules the timer before time moves, and
  // handles its firing before the publish debounce is advanced.
  sync_pump();
  time->advance(kLockoutEndMs);
  sync_pump();
  time->advance(kPublishDebounceMs);
  ASSERT_TRUE(recorder.wait_app_states(2));
  EXPECT_EQ(recorder.app_states().back()["hostLockedUntil"], 0);
}

TEST_F(EventPumpTest, PresenceAsksForTheFirst200DevicesAndOnlyWhileConnected) {
  start();
  ASSERT_TRUE(wait_first_presence_tick());  // it ran at start, while disconnected
  EXPECT_TRUE(link.take_sent().empty());
  link.set_connected(true);
  time->advance(kPresenceIntervalMs);  // no devices yet: nothing
  EXPECT_TRUE(link.take_sent().empty());
  {
    CoreLock lock(core);
    auto& devices = lock->store.config.devices;
    // Adds 250 devices with ids 100000000 to 100000249. The request carries only the first 200 of
    // the list, 100000000 through 100000199.
    for (int i = 0; i < 250; ++i) devices.push_back(Device{.id = std::to_string(100000000 + i)});
  }
  time->advance(kPresenceIntervalMs);
  auto sent = link.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "presence");
  ASSERT_EQ(sent[0]["ids"].size(), 200u);
  EXPECT_EQ(sent[0]["ids"][0], "100000000");
  EXPECT_EQ(sent[0]["ids"][199], "100000199");
  // Once disconnected, a tick sends nothing even though devices exist.
  link.set_connected(false);
  time->advance(kPresenceIntervalMs);
  EXPECT_TRUE(link.take_sent().empty());
}

TEST_F(EventPumpTest, DevicesChangedWakesWaitersOfTheDeviceList) {
  start();
  install_sink();
  {
    CoreLock lock(core);
    lock->store.config.devices = {Device{.id = "123456789"}};
  }
  // Waits up to 10 s on the core's devices_changed; the test expects the waiter's result to be
  // true once a presence answer wakes it.
  auto waiter = std::async(std::launch::async, [&] { return core->devices_changed.wait_for(10s); });
  // The waiter may not be waiting yet on a loaded machine: answer again until it wakes (bounded).
  for (int i = 0; i < 200 && waiter.wait_for(50ms) != std::future_status::ready; ++i) {
    // The message marks one known device and an id "bad" that is not in the device list; only the
    // known id is expected to land in presence.
    link.emit(signal_event::Message{Json{{"type", "presence"}, {"online", {{"123456789", true}, {"bad", true}}}}});
  }
  EXPECT_TRUE(waiter.get());
  CoreLock lock(core);
  EXPECT_EQ(lock->presence.size(), 1u);
  EXPECT_TRUE(lock->presence["123456789"]);
}

}  // namespace
}  // namespace molvex_core
