#include "core/sessions.hpp"

#include <gtest/gtest.h>

#include "tests/core/state_fixture.hpp"

namespace molvex_core {
namespace {

using namespace testing;

class SessionsTest : public StateFixture {};

TEST_F(SessionsTest, EndingAnActiveHostSessionStopsItRenewsTheCodeAndRepublishes) {
  state.store.config.refresh_after_session = true;
  const std::string old_code = state.store.config.temp_code;
  add_incoming("a", IncomingState::active, true);
  incoming_close(state, "a", "peer-closed", true);
  auto events = take_events();
  EXPECT_EQ(kinds(events), (std::vector<std::size_t>{kHostStop, kHostSessions, kStateChanged}));
  EXPECT_TRUE(std::get<ui::HostSessions>(events[1]).list.empty());
  EXPECT_NE(state.store.config.temp_code, old_code);
  EXPECT_EQ(file()["tempCode"], state.store.config.temp_code);
  EXPECT_TRUE(state.incoming.empty());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Json{{"type", "bye"}, {"connId", "a"}, {"reason", "peer-closed"}}));
}

TEST_F(SessionsTest, EndingARequestAwaitingConfirmationCancelsTheDialogOnly) {
  const std::string old_code = state.store.config.temp_code;
  add_incoming("w", IncomingState::awaiting_confirm);
  incoming_close(state, "w", "timeout", false);
  EXPECT_EQ(kinds(take_events()), (std::vector<std::size_t>{kConfirmCancelled, kHostSessions, kStateChanged}));
  EXPECT_EQ(state.store.config.temp_code, old_code);
  EXPECT_TRUE(sent.empty());
  incoming_close(state, "w", "again", true);  // already gone: nothing
  EXPECT_TRUE(take_events().empty());
}

TEST_F(SessionsTest, ByesAreQueuedWhileDisconnectedUpTo100) {
  send_bye(state, "x", "");
  EXPECT_EQ(sent.back()["reason"], "closed");
  connected = false;
  for (int i = 0; i < 101; ++i) send_bye(state, std::to_string(i), "r");
  ASSERT_EQ(state.pending_byes.size(), 100u);
  EXPECT_EQ(state.pending_byes.back()["connId"], "99");
}

TEST_F(SessionsTest, PageMessagesWaitForTheSubscriptionUpTo500) {
  add_outgoing("o", OutgoingState::challenged);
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
  outgoing_buffer_msg(state, "o", Json{{"n", "live"}});
  EXPECT_EQ(kinds(take_events()), std::vector<std::size_t>{kSessionSignal});
  outgoing_buffer_msg(state, "unknown", Json::object());
  EXPECT_TRUE(take_events().empty());
}

TEST_F(SessionsTest, OutgoingCloseTellsThePageAndClosesOnlyAnExistingNativeSlot) {
  add_outgoing("plain", OutgoingState::active).subscribed = true;
  add_outgoing("native", OutgoingState::active).native = NativeLive{};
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
  EXPECT_EQ(bye_ids, (std::vector<std::string>{"o1", "i1", "i2"}));
  EXPECT_EQ(state.outgoing[0].state, OutgoingState::ended);
  EXPECT_TRUE(state.incoming.empty());
}

TEST_F(SessionsTest, DisconnectHostsEndsActiveOnesOrTheNamedOne) {
  add_incoming("a1", IncomingState::active, true);
  add_incoming("p1", IncomingState::challenged);
  session_disconnect_hosts(state, "all");
  ASSERT_EQ(state.incoming.size(), 1u);
  session_disconnect_hosts(state, "nobody");
  ASSERT_EQ(state.incoming.size(), 1u);
  session_disconnect_hosts(state, "p1");
  EXPECT_TRUE(state.incoming.empty());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["reason"], "host-disconnected");
}

TEST_F(SessionsTest, ConfirmationAnswersHonourTheGeneration) {
  add_incoming("c", IncomingState::awaiting_confirm).confirm_generation = 7;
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

}  // namespace
}  // namespace molvex_core
