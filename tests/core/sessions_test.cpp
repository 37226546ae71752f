/*
 * Tests the session-table operations directly on a StateFixture's state, with no threads or links
 * involved. Each test seeds the incoming and outgoing tables through add_incoming and
 * add_outgoing, calls a single operation, then checks three things: the UI events drained by
 * take_events, the server messages collected in sent, and the config file the fixture saves. The
 * operations covered are closing sessions, relayed byes, queuing byes while offline, buffering
 * page messages until a subscription, the host list, ending everything, disconnecting hosts, and
 * answering confirmation requests.
 */
#include "core/sessions.hpp"

#include <gtest/gtest.h>

#include "core/auth/spake.hpp"
#include "core/signal_loop.hpp"

#include "tests/core/log_capture.hpp"
#include "tests/core/state_fixture.hpp"

namespace molvex_core {
namespace {

using namespace testing;

class SessionsTest : public StateFixture {};

// With refresh_after_session set, ending an active host session emits HostStop, an empty host list
// and StateChanged in that order, replaces the temp code and sends a bye carrying the given
// reason.
TEST_F(SessionsTest, EndingAnActiveHostSessionStopsItRenewsTheCodeAndRepublishes) {
  state.store.config.refresh_after_session = true;
  const std::string old_code = state.store.config.temp_code;
  add_incoming("a", IncomingState::active, true);
  incoming_close(state, "a", "peer-closed", true);
  auto events = take_events();
  EXPECT_EQ(kinds(events), (std::vector<std::size_t>{kHostStop, kHostSessions, kStateChanged}));
  EXPECT_TRUE(std::get<ui::HostSessions>(events[1]).list.empty());
  EXPECT_NE(state.store.config.temp_code, old_code);
  // file() reads the saved config, so the new code was persisted and not only changed in memory.
  EXPECT_EQ(file()["tempCode"], state.store.config.temp_code);
  EXPECT_TRUE(state.incoming.empty());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Json{{"type", "bye"}, {"connId", "a"}, {"reason", "peer-closed"}}));
}

// A relayed bye ends a session only when it comes from the session's peer (or from the server
// itself, which names no sender).
TEST_F(SessionsTest, AByeFromAnotherDeviceEndsNothing) {
  // from is the value written into the bye's "from" field; a null value leaves the field out.
  struct Case {
    const char* name;
    Json from;
    bool ends;
  };
  // Non-string senders (true, an object) end nothing; the empty string for "the peer" is only a
  // placeholder, overwritten below with the real peer id.
  const Case cases[] = {
      {"another device", "555555555", false},
      {"true", true, false},
      {"an object", Json::object(), false},
      {"the peer", "", true},
      {"the server", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are cleared each round, so every case starts from one live session of each kind.
    state.outgoing.clear();
    state.incoming.clear();
    add_outgoing("o", OutgoingState::active);
    add_incoming("i", IncomingState::active, true);
    for (const char* conn : {"o", "i"}) {
      Json bye{{"type", "bye"}, {"connId", conn}, {"reason", "已通过安全验证"}};
      if (!c.from.is_null()) bye["from"] = c.from;
      // The outgoing session's peer is "123456789" and the incoming one's is "987654321", so each
      // bye names its own session's peer.
      if (std::string(c.name) == "the peer") bye["from"] = std::string(conn) == "o" ? "123456789" : "987654321";
      signal_handle_message(state, bye);
    }
    // An ended outgoing session stays in its table marked ended, while an ended incoming session
    // is removed.
    EXPECT_EQ(state.outgoing[0].state == OutgoingState::ended, c.ends);
    EXPECT_EQ(state.incoming.empty(), c.ends);
    take_events();
  }
}

// A description refused by either side ends a verified host session with a notice for this
// machine's user and a warning in the log; other ends and unverified requests stay quiet.
TEST_F(SessionsTest, ARefusedDescriptionTellsTheHostsUser) {
  struct Case {
    const char* reason;
    IncomingState st;
    bool notice;
  };
  // Only an active (verified) session ended for "insecure" or "bad-description" raises a notice;
  // the same reason on a challenged request stays quiet, and so does "peer-closed".
  const Case cases[] = {
      {"insecure", IncomingState::active, true},
      {"bad-description", IncomingState::active, true},
      {"insecure", IncomingState::challenged, false},
      {"peer-closed", IncomingState::active, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reason) + (c.st == IncomingState::active ? " active" : " challenged"));
    state.incoming.clear();
    add_incoming("i", c.st, true);
    take_events();
    // Created after take_events, so the text checked below holds only what this round logged.
    molvex_test::LogCapture log;
    // The viewer caught it and says so in its bye, relayed by the server.
    signal_handle_message(state, Json{{"type", "bye"}, {"connId", "i"}, {"reason", c.reason}});
    ASSERT_TRUE(state.incoming.empty());
    std::vector<ui::MainToast> toasts;
    for (auto& e : take_events()) {
      if (auto* t = std::get_if<ui::MainToast>(&e)) toasts.push_back(*t);
    }
    const std::string text = log.text();
    if (!c.notice) {
      EXPECT_TRUE(toasts.empty());
      EXPECT_EQ(text.find("WARN"), std::string::npos) << text;
      continue;
    }
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].type, "error");
    EXPECT_EQ(toasts[0].text, "与设备 对端（987 654 321） 的远程会话已中止：连接信息校验失败，可能是网络或信令服务器在干扰");
    // The warning carries the connection id and the reason after its fixed text.
    EXPECT_NE(text.find("WARN [session] 连接信息校验失败，被控会话已中止 i " + std::string(c.reason)), std::string::npos) << text;
  }
}

// Ending a request that is still awaiting confirmation emits ConfirmCancelled in place of HostStop
// and keeps the temp code.
TEST_F(SessionsTest, EndingARequestAwaitingConfirmationCancelsTheDialogOnly) {
  const std::string old_code = state.store.config.temp_code;
  add_incoming("w", IncomingState::awaiting_confirm);
  incoming_close(state, "w", "timeout", false);
  EXPECT_EQ(kinds(take_events()), (std::vector<std::size_t>{kConfirmCancelled, kHostSessions, kStateChanged}));
  EXPECT_EQ(state.store.config.temp_code, old_code);
  // The last argument was false here, so no bye goes out; the call at 351 passed true and did send
  // one.
  EXPECT_TRUE(sent.empty());
  // The request is already gone, so passing true still sends and emits nothing.
  incoming_close(state, "w", "again", true);  // already gone: nothing
  EXPECT_TRUE(take_events().empty());
}

TEST_F(SessionsTest, ByesAreQueuedWhileDisconnectedUpTo100) {
  // An empty reason is sent as "closed".
  send_bye(state, "x", "");
  EXPECT_EQ(sent.back()["reason"], "closed");
  connected = false;
  for (int i = 0; i < 101; ++i) send_bye(state, std::to_string(i), "r");
  // The queue keeps the first 100 of the 101 byes: the newest one, id "100", is dropped, so the
  // last one kept is "99".
  ASSERT_EQ(state.pending_byes.size(), 100u);
  EXPECT_EQ(state.pending_byes.back()["connId"], "99");
}

TEST_F(SessionsTest, PageMessagesWaitForTheSubscriptionUpTo500) {
  add_outgoing("o", OutgoingState::challenged);
  // Before subscription the 501 messages are only buffered; subscribing then delivers ids 0 to 499
  // in order, so the newest one, n = 500, is the one lost.
  for (int i = 0; i < 501; ++i) outgoing_buffer_msg(state, "o", Json{{"n", i}});
  EXPECT_TRUE(take_events().empty());
  session_subscribe(state, 0);
  auto events = take_events();
  ASSERT_EQ(events.size(), 500u);
  for (int i = 0; i < 500; ++i) {
    const auto& s = std::get<ui::SessionSignal>(events[static_cast<std::size_t>(i)]);
    EXPECT_EQ(s.label, "viewer-o");
    EXPECT_EQ(s.message["n"], i);
  }
  // Once subscribed, messages go straight to the page, and an unknown connection id is ignored.
  outgoing_buffer_msg(state, "o", Json{{"n", "live"}});
  EXPECT_EQ(kinds(take_events()), std::vector<std::size_t>{kSessionSignal});
  outgoing_buffer_msg(state, "unknown", Json::object());
  EXPECT_TRUE(take_events().empty());
}

TEST_F(SessionsTest, OutgoingCloseTellsThePageAndClosesOnlyAnExistingNativeSlot) {
  add_outgoing("plain", OutgoingState::active).subscribed = true;
  add_outgoing("native", OutgoingState::active).native = NativeLive{};
  // The subscribed session is told "closed" through a SessionSignal; the native one gets
  // NativeClose and its slot is reset.
  outgoing_close(state, "plain", "", true);
  auto events = take_events();
  ASSERT_EQ(kinds(events), (std::vector<std::size_t>{kSessionSignal, kStateChanged}));
  EXPECT_EQ(std::get<ui::SessionSignal>(events[0]).message, (Json{{"kind", "bye"}, {"reason", "closed"}}));
  outgoing_close(state, "native", "user", false);
  EXPECT_EQ(kinds(take_events()), (std::vector<std::size_t>{kNativeClose, kStateChanged}));
  EXPECT_FALSE(state.outgoing[1].native);
  outgoing_close(state, "native", "user", false);  // ended already
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(state.outgoing.size(), 2u);  // records stay until their windows go
}

TEST_F(SessionsTest, HostListHoldsOnlyActiveSessionsWithMedia) {
  add_incoming("pending", IncomingState::challenged);
  add_incoming("no-media", IncomingState::active, false);
  add_incoming("live", IncomingState::active, true);
  auto list = host_sessions_collect(state.incoming);
  ASSERT_EQ(list.size(), 1u);
  std::vector<std::string> keys;
  // items() walks the Json object in its own key order, so this pins the exact set of fields
  // returned.
  for (const auto& [k, v] : list[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"connId", "peerId", "peerName", "peerPlatform", "startedAt"}));
  EXPECT_EQ(list[0]["connId"], "live");
  EXPECT_TRUE(list[0]["startedAt"].is_number_unsigned());
}

TEST_F(SessionsTest, EndAllSessionsSendsByesAndEndsBothTables) {
  add_outgoing("o1", OutgoingState::connecting);
  add_outgoing("o2", OutgoingState::ended);
  add_incoming("i1", IncomingState::active, true);
  add_incoming("i2", IncomingState::challenged);
  end_all_sessions(state, "app-quit", true);
  std::vector<std::string> bye_ids;
  for (const auto& m : sent) bye_ids.push_back(m["connId"]);
  // The already-ended o2 gets no bye; outgoing byes come first, then the incoming ones, challenged
  // requests included.
  EXPECT_EQ(bye_ids, (std::vector<std::string>{"o1", "i1", "i2"}));
  EXPECT_EQ(state.outgoing[0].state, OutgoingState::ended);
  EXPECT_TRUE(state.incoming.empty());
}

TEST_F(SessionsTest, DisconnectHostsEndsActiveOnesOrTheNamedOne) {
  add_incoming("a1", IncomingState::active, true);
  add_incoming("p1", IncomingState::challenged);
  // "all" ends only the active session and leaves the challenged one in place.
  session_disconnect_hosts(state, "all");
  ASSERT_EQ(state.incoming.size(), 1u);
  session_disconnect_hosts(state, "nobody");
  ASSERT_EQ(state.incoming.size(), 1u);
  // Naming a session ends it even when it is only challenged; an unknown name does nothing.
  session_disconnect_hosts(state, "p1");
  EXPECT_TRUE(state.incoming.empty());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["reason"], "host-disconnected");
}

TEST_F(SessionsTest, ConfirmationAnswersHonourTheGeneration) {
  add_incoming("c", IncomingState::awaiting_confirm).confirm_generation = 7;
  // A generation that does not match the stored one (7) is ignored as stale.
  incoming_answer(state, "c", 6, false);  // stale
  EXPECT_EQ(state.incoming.size(), 1u);
  incoming_answer(state, "c", 7, false);
  EXPECT_TRUE(state.incoming.empty());
  // Rejected: back to Challenged first, so no ConfirmCancelled.
  EXPECT_EQ(kinds(take_events()), (std::vector<std::size_t>{kHostSessions, kStateChanged}));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (Json{{"type", "signal"},
                           {"connId", "c"},
                           {"data", {{"kind", "auth-result"}, {"ok", false}, {"reason", "rejected"}}}}));
  EXPECT_EQ(sent[1]["type"], "bye");
}

TEST_F(SessionsTest, AnAcceptedConfirmationStartsTheHostSession) {
  state.store.config.allow_remote = true;
  state.store.config.default_quality = "hd";
  auto& s = add_incoming("c", IncomingState::awaiting_confirm);
  s.confirm_generation = 2;
  // The verified key and mode wait in pending_auth until the user accepts the request.
  s.pending_auth = auth::VerifiedAuth{.secret = "ABCD2345", .key = SessionKey{1, 2, 3}, .mode = auth::AuthMode::fixed};
  incoming_answer(state, "c", 2, true);
  ASSERT_EQ(state.incoming.size(), 1u);
  EXPECT_EQ(state.incoming[0].state, IncomingState::active);
  // Acceptance moves the key out of pending_auth, makes the session active and stamps started_at
  // with the fixture clock.
  EXPECT_EQ(state.incoming[0].session_key, (SessionKey{1, 2, 3}));
  EXPECT_EQ(state.incoming[0].started_at, time->now_ms());
  EXPECT_FALSE(state.incoming[0].pending_auth);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["data"], (Json{{"kind", "auth-result"},
                                   {"ok", true},
                                   {"via", "fixed"},
                                   {"matched", "fixed"},
                                   {"confirm", auth::host_confirm_tag(SessionKey{1, 2, 3})}}));
  EXPECT_EQ(sent[1], (Json{{"type", "session-active"}, {"connId", "c"}}));
  auto events = take_events();
  ASSERT_EQ(kinds(events), (std::vector<std::size_t>{kHostStart, kStateChanged}));
  const auto& start = std::get<ui::HostStart>(events[0]);
  EXPECT_EQ(start.peer_id, "987654321");
  // The platform and quality come from the fixture's peer and from default_quality.
  EXPECT_EQ(start.peer_platform, "win");
  EXPECT_EQ(start.quality, "hd");
  EXPECT_TRUE(start.ice_servers.is_array());
}

TEST_F(SessionsTest, AnAcceptedConfirmationIsStillRefusedWhenDisabledOrBusy) {
  struct Case {
    bool allow_remote;
    int active;
    const char* reason;
  };
  // Acceptance is checked again at the moment of answering: with remote control off the reason is
  // "disabled", and three active sessions are enough to make it "busy".
  for (const Case& c : {Case{false, 0, "disabled"}, Case{true, 3, "busy"}}) {
    SCOPED_TRACE(c.reason);
    state.incoming.clear();
    sent.clear();
    state.store.config.allow_remote = c.allow_remote;
    for (int i = 0; i < c.active; ++i) add_incoming("a" + std::to_string(i), IncomingState::active);
    add_incoming("c", IncomingState::awaiting_confirm).pending_auth = auth::VerifiedAuth{};
    // Generation 0 matches the one add_incoming leaves, so it is the refusal that decides here and
    // not staleness.
    incoming_answer(state, "c", 0, true);
    EXPECT_FALSE(incoming_find(state.incoming, "c"));
    EXPECT_EQ(sent.at(0)["data"]["reason"], c.reason);
    // Still AwaitingConfirm when it ends, so the dialog is cancelled.
    EXPECT_EQ(kinds(take_events()), (std::vector<std::size_t>{kConfirmCancelled, kHostSessions, kStateChanged}));
  }
}

}  // namespace
}  // namespace molvex_core
