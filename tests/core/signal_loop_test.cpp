/*
 * Tests the signal loop on a running core. CoreFixture starts the core with a loopback link; the
 * tests emit events and server messages into that link, and the core handles them in order on its
 * own threads. Results are read from the core's state under CoreLock, from what the link sent,
 * from UI events and from the saved config. Because handling happens asynchronously, each test
 * either polls with bounded sleeps or emits a final message whose visible effect proves that the
 * earlier ones were handled.
 */
#include "core/signal_loop.hpp"

#include <gtest/gtest.h>

#include "core/sessions.hpp"
#include "core/settings_ops.hpp"
#include "core/shell_commands.hpp"
#include "tests/core/core_fixture.hpp"
#include "tests/core/log_capture.hpp"
#include "tests/core/state_fixture.hpp"

namespace molvex_core {
namespace {

using namespace std::chrono_literals;
using testing::CoreFixture;

class SignalLoopTest : public CoreFixture {
 protected:
  // Waits (bounded) until the loopback has seen n messages in total.
  std::vector<Json> wait_sent(std::size_t n) {
    // Bounded at 500 rounds of 10 ms; sent_ keeps messages across calls because take_sent empties
    // the link.
    for (int i = 0; i < 500 && sent_.size() < n; ++i) {
      for (auto& m : link.take_sent()) sent_.push_back(std::move(m));
      if (sent_.size() < n) std::this_thread::sleep_for(10ms);
    }
    return sent_;
  }
  std::vector<Json> sent_;
};

TEST_F(SignalLoopTest, RegistrationStoresTheIdentityAndResendsQueuedByes) {
  start();
  ASSERT_TRUE(wait_first_presence_tick());  // done while the link is down: it sent nothing
  install_sink();
  {
    CoreLock lock(core);
    // The link is not connected yet, so the bye goes to pending_byes.
    send_bye(*lock, "old", "closed");  // link down: queued
    lock->store.config.devices.push_back(Device{.id = "111222333"});
    IncomingSession s;
    s.conn_id = "live";
    s.state = IncomingState::active;
    lock->incoming.push_back(s);
  }
  link.set_connected(true);
  link.emit(signal_event::Registered{"123456789", "00112233445566778899aabbccddeeff"});
  // After registration the queued bye goes out first, then session-active for each active incoming
  // session, then a presence request.
  auto sent = wait_sent(3);
  ASSERT_EQ(sent.size(), 3u) << Json(sent).dump();
  EXPECT_EQ(sent[0]["connId"], "old");
  EXPECT_EQ(sent[1], (Json{{"type", "session-active"}, {"connId", "live"}}));
  EXPECT_EQ(sent[2]["type"], "presence");
  Json file = Json::parse(testing::read_file(dir.path() / "config.json"));
  // The identity from Registered is written to config.json.
  EXPECT_EQ(file["deviceId"], "123456789");
  EXPECT_EQ(file["deviceKey"], "00112233445566778899aabbccddeeff");
  CoreLock lock(core);
  EXPECT_TRUE(lock->pending_byes.empty());
}

TEST_F(SignalLoopTest, AnIdentityThatBreaksTheSettingsRulesIsNotStored) {
  molvex_test::LogCapture log;
  start();
  install_sink();
  link.set_connected(true);
  // An eight-digit id, a non-hex key and a 130-character key are each refused; only the last
  // identity is well formed.
  link.emit(signal_event::Registered{"12345678", "00112233445566778899aabbccddeeff"});
  link.emit(signal_event::Registered{"123456789", "not hex at all!!"});
  link.emit(signal_event::Registered{"123456789", std::string(130, 'a')});
  link.emit(signal_event::Registered{"987654321", "00112233445566778899aabbccddeeff"});
  // The events are handled in order: once the good one is stored, the bad ones have been seen.
  bool stored = false;
  for (int i = 0; i < 1000 && !stored; ++i) {
    {
      CoreLock lock(core);
      stored = lock->store.config.device_id.has_value();
    }
    if (!stored) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(stored);
  CoreLock lock(core);
  EXPECT_EQ(lock->store.config.device_id, "987654321");
  const std::string text = log.text();
  std::size_t refused = 0;
  // Counts every occurrence; searching again from at + 1 moves past each match, so each refusal
  // counts once.
  for (auto at = text.find("设备 ID 或密钥格式不对"); at != std::string::npos; at = text.find("设备 ID 或密钥格式不对", at + 1)) ++refused;
  // Each of the three bad identities is logged once.
  EXPECT_EQ(refused, 3u) << text;
}

TEST_F(SignalLoopTest, LosingTheLinkEndsOnlySessionsStillBeingVerified) {
  start();
  install_sink();
  {
    CoreLock lock(core);
    auto pending = new_outgoing_session("o-pending", "123456789");
    pending.subscribed = true;
    lock->outgoing.push_back(pending);
    auto active = new_outgoing_session("o-active", "123456789");
    active.state = OutgoingState::active;
    lock->outgoing.push_back(active);
    IncomingSession in;
    in.conn_id = "i-pending";
    lock->incoming.push_back(in);
  }
  // The link comes up and then drops, so the core sees an actual loss of connection.
  link.emit(signal_event::Status{std::nullopt, true});
  link.emit(signal_event::Status{"连接断开", false});
  ASSERT_TRUE(recorder.wait_events(1));
  sync_pump();
  CoreLock lock(core);
  // The outgoing session still connecting is ended, and its subscribed page is told the server is
  // offline.
  EXPECT_EQ(lock->outgoing[0].state, OutgoingState::ended);
  EXPECT_EQ(lock->outgoing[1].state, OutgoingState::active);
  // The incoming session was never made active, so it is removed.
  EXPECT_TRUE(lock->incoming.empty());
  auto seen = events();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(std::get<ui::SessionSignal>(seen[0]).message,
            (Json{{"kind", "connect-error"}, {"reason", "server-offline"}}));
}

TEST_F(SignalLoopTest, PresenceKeepsOnlyTheDevicesInTheList) {
  start();
  install_sink();
  {
    CoreLock lock(core);
    lock->store.config.devices = {Device{.id = "111111111"}, Device{.id = "222222222"}};
    lock->presence["333333333"] = true;  // left from a device since removed
  }
  Json online = Json::object();
  // Thousands of ids that were never asked about, plus a key that is not an id, must leave no
  // trace in presence.
  for (int i = 0; i < 5000; ++i) online[std::to_string(500000000 + i)] = true;  // never asked about
  online["111111111"] = true;
  online["222222222"] = false;
  online["not-an-id"] = true;
  link.emit(signal_event::Message{Json{{"type", "presence"}, {"online", online}}});
  bool applied = false;
  for (int i = 0; i < 1000 && !applied; ++i) {
    {
      CoreLock lock(core);
      applied = lock->presence.contains("111111111");
    }
    if (!applied) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(applied);
  CoreLock lock(core);
  // The stale 333333333 entry is dropped, and an offline device is kept as false rather than
  // removed.
  EXPECT_EQ(lock->presence, (std::map<std::string, bool>{{"111111111", true}, {"222222222", false}}));
}

TEST_F(SignalLoopTest, ServerMessagesWithWrongTypesAreIgnored) {
  start();
  install_sink();
  {
    CoreLock lock(core);
    lock->outgoing.push_back(new_outgoing_session("o", "123456789"));
  }
  // Each of these has a wrong type, a missing field or an unknown type; all are dropped without
  // stopping the loop.
  for (const Json& m : {Json(nullptr), Json::array(), Json{{"type", 5}}, Json{{"type", "bye"}, {"connId", 5}},
                        Json{{"type", "presence"}, {"online", "x"}}, Json{{"type", "connect-error"}},
                        Json{{"type", "error"}}, Json{{"type", "unknown"}}}) {
    link.emit(signal_event::Message{m});
  }
  // A valid bye emitted last; once it has ended the session, every earlier message has been
  // handled.
  link.emit(signal_event::Message{Json{{"type", "bye"}, {"connId", "o"}, {"reason", ""}}});
  for (int i = 0; i < 500; ++i) {
    {
      CoreLock lock(core);
      if (lock->outgoing[0].state == OutgoingState::ended) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  CoreLock lock(core);
  EXPECT_EQ(lock->outgoing[0].state, OutgoingState::ended);
  // The page is not subscribed, so the bye waits in page_queue, its empty reason turned into
  // "peer-closed".
  EXPECT_EQ(lock->outgoing[0].page_queue.back(), (Json{{"kind", "bye"}, {"reason", "peer-closed"}}));
}

TEST_F(SignalLoopTest, TheServersErrorIsLoggedAsItsJsonText) {
  start();
  install_sink();
  {
    CoreLock lock(core);
    lock->outgoing.push_back(new_outgoing_session("o", "123456789"));
  }
  struct Case {
    std::optional<Json> message;
    std::string logged;
  };
  // The message is logged as JSON text: strings keep their quotes, a missing message logs nothing,
  // the U+202E character is removed and the newline escaped, and a 300-character string is cut to
  // 200 characters of text, the quote plus 199 x.
  const Case cases[] = {
      {Json("请求无效"), "[session] 服务器错误：\"请求无效\"\n"},
      {Json(429), "[session] 服务器错误：429\n"},
      {Json{{"code", 7}}, "[session] 服务器错误：{\"code\":7}\n"},
      {Json(nullptr), "[session] 服务器错误：null\n"},
      {std::nullopt, "[session] 服务器错误：\n"},
      {Json("a\u202eb\nc"), "[session] 服务器错误：\"ab\\nc\"\n"},
      {Json(std::string(300, 'x')), "[session] 服务器错误：\"" + std::string(199, 'x') + "\n"},
  };
  // Created after start, so startup logging is left out of the text.
  molvex_test::LogCapture log;
  for (const Case& c : cases) {
    Json m{{"type", "error"}};
    if (c.message) m["message"] = *c.message;
    link.emit(signal_event::Message{std::move(m)});
  }
  // Messages are handled in order: once the bye has ended the session, every error is logged.
  link.emit(signal_event::Message{Json{{"type", "bye"}, {"connId", "o"}, {"reason", ""}}});
  for (int i = 0; i < 500; ++i) {
    {
      CoreLock lock(core);
      if (lock->outgoing[0].state == OutgoingState::ended) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  const std::string text = log.text();
  for (const Case& c : cases) EXPECT_NE(text.find(c.logged), std::string::npos) << c.logged << "\n" << text;
}

// Built by moves only, so the test itself never copies it recursively.
Json nested_arrays(std::size_t levels) {
  Json v = 1;
  for (std::size_t i = 0; i < levels; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(v));
    // Each level wraps the previous value by move; 32000 levels build a very deep value without
    // ever copying it.
    v = std::move(outer);
  }
  return v;
}

TEST_F(SignalLoopTest, DeeplyNestedServerMessagesAreDroppedAndOnlyStringYsAreKept) {
  start();
  install_sink();
  {
    CoreLock lock(core);
    lock->outgoing.push_back(new_outgoing_session("deep", "123456789"));
    lock->outgoing.push_back(new_outgoing_session("mixed", "123456789"));
  }
  auto challenge = [](std::string conn, Json ys) {
    Json data{{"kind", "challenge"}, {"nonce", "00112233445566778899aabbccddeeff"}};
    data["ys"] = std::move(ys);
    Json m{{"type", "signal"}, {"connId", std::move(conn)}, {"from", "123456789"}};
    m["data"] = std::move(data);
    return m;
  };
  Json deep_ys = Json::object();
  deep_ys["fixed"] = "41";
  // A single overly deep entry is enough to drop the whole challenge message.
  deep_ys["code"] = nested_arrays(32000);
  link.emit(signal_event::Message{challenge("deep", std::move(deep_ys))});
  Json error{{"type", "error"}};
  error["message"] = nested_arrays(32000);
  link.emit(signal_event::Message{std::move(error)});
  // Only string entries of ys are kept: the object under "code" and the number under "n" are
  // dropped.
  link.emit(signal_event::Message{challenge("mixed", Json{{"fixed", "41"}, {"code", {{"x", 1}}}, {"n", 5}})});
  // Waits for "mixed"; since messages are handled in order, "deep" and the deep error have already
  // been seen.
  for (int i = 0; i < 500; ++i) {
    {
      CoreLock lock(core);
      if (lock->outgoing[1].state == OutgoingState::challenged) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  CoreLock lock(core);
  EXPECT_EQ(lock->outgoing[0].state, OutgoingState::connecting);  // dropped whole
  ASSERT_EQ(lock->outgoing[1].state, OutgoingState::challenged);
  ASSERT_TRUE(lock->outgoing[1].challenge_ys);
  EXPECT_EQ(*lock->outgoing[1].challenge_ys, (Json{{"fixed", "41"}}));
}

TEST_F(SignalLoopTest, ProvidersReadTheCoreUnderItsLock) {
  start();
  auto shared = link.shared();
  ASSERT_TRUE(shared);
  {
    CoreLock lock(core);
    lock->store.config.server_url = "wss://configured.example/ws";
    lock->store.config.device_id = "123456789";
    lock->store.config.device_key = "00112233445566778899aabbccddeeff";
  }
  // The providers read the configured values under the core's lock.
  EXPECT_EQ(shared->server_url(), "wss://configured.example/ws");
  RegisterInfo info = shared->register_info();
  EXPECT_EQ(info.platform, "linux");
  EXPECT_EQ(info.version, "0.2.3 Corvin");
  EXPECT_EQ(info.device_id, "123456789");
  EXPECT_EQ(info.device_key, "00112233445566778899aabbccddeeff");
  std::weak_ptr<CoreInner> weak = core;
  core.reset();  // the providers hold only a weak reference; a task may still finish a tick
  // Bounded wait for tasks still holding the core to let it go.
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(weak.expired());
  // With the core gone, the providers fall back to the default URL and to no device id.
  EXPECT_EQ(shared->server_url(), kDefaultServerUrl);
  EXPECT_EQ(shared->register_info().device_id, std::nullopt);
}

TEST_F(SignalLoopTest, AServerOverrideWinsOverTheConfiguredAddress) {
  // The override set in the core options is returned in place of the configured address.
  start([](CoreOptions& o) { o.server_override = "ws://10.0.0.2:7788"; });
  EXPECT_EQ(link.shared()->server_url(), "ws://10.0.0.2:7788");
}

// "立即重试" asks the client for a reconnect only while the link is down; a live link is kept.
TEST_F(SignalLoopTest, RetryNowReconnectsOnlyWhileOffline) {
  start();
  install_sink();
  (void)link.take_commands();  // the connect that the sink's installation sends
  // While the link is offline, the call reports true and queues one reconnect command.
  EXPECT_TRUE(cmd_app_retry_server(core));
  EXPECT_EQ(link.take_commands(), std::vector<SignalCommand>{SignalCommand::reconnect});
  link.set_connected(true);
  // While the link is connected, nothing is sent and the call returns false.
  EXPECT_FALSE(cmd_app_retry_server(core));
  EXPECT_TRUE(link.take_commands().empty());
}

// The whole path: the settings operation under the lock, the loopback link, the pump and the sink.
TEST_F(SignalLoopTest, RemoteControlOffReachesPeersAndTheShell) {
  start();
  install_sink();
  link.set_connected(true);
  {
    CoreLock lock(core);
    lock->store.config.allow_remote = true;
    // One active host session and one request awaiting confirmation, both with media connected.
    for (auto [id, st] : {std::pair{"a", IncomingState::active}, std::pair{"w", IncomingState::awaiting_confirm}}) {
      IncomingSession s;
      s.conn_id = id;
      s.state = st;
      s.media_connected = true;
      lock->incoming.push_back(s);
    }
    EXPECT_EQ(app_set_allow_remote(*lock, false), std::nullopt);
  }
  sync_pump();
  using namespace testing;
  // The active session yields HostStop and a host list; the pending request yields
  // ConfirmCancelled and another host list.
  EXPECT_EQ(kinds(events()), (std::vector<std::size_t>{kHostStop, kHostSessions, kConfirmCancelled, kHostSessions}));
  // The bye for "a" carries "host-disabled"; "w" gets an auth-result refusal and then a bye with
  // "disabled".
  auto sent = wait_sent(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["reason"], "host-disabled");
  EXPECT_EQ(sent[1]["data"]["reason"], "disabled");
  EXPECT_EQ(sent[2], (Json{{"type", "bye"}, {"connId", "w"}, {"reason", "disabled"}}));
}

}  // namespace
}  // namespace molvex_core
