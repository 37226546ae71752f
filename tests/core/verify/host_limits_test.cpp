// The host's limits on requests and the failure counting behind the lockouts, on one core state.
#include <gtest/gtest.h>

#include "core/auth/spake.hpp"
#include "core/base/text.hpp"
#include "core/host_verify.hpp"
#include "core/lockouts.hpp"
#include "core/sessions.hpp"
#include "tests/core/state_fixture.hpp"

namespace molvex_core {
namespace {

using namespace testing;

// Tests run against StateFixture's core state, its log of sent messages and its clock.
class HostLimitsTest : public StateFixture {
 protected:
  // Remote control is on and the temporary code is set, because right_answer derives its answer
  // from this code.
  HostLimitsTest() {
    state.store.config.allow_remote = true;
    state.store.config.temp_code = "ABCD2345";
  }
  void incoming(const std::string& conn, const std::string& from) {
    // Feeds the core an incoming request, shaped as the server delivers it.
    session_handle_incoming(state, Json{{"type", "incoming"}, {"connId", conn}, {"from", from}});
  }
  // The result the peer got last for this connection (null when none).
  Json last_result(const std::string& conn) {
    Json out;
    // Later messages overwrite out, so the newest auth-result wins.
    for (const auto& m : sent) {
      if (m.value("connId", "") == conn && m.value("type", "") == "signal" && m["data"]["kind"] == "auth-result") out = m["data"];
    }
    return out;
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& s : state.incoming) out.push_back(s.conn_id);
    return out;
  }
  // The right answer (the temporary code) for the request's current challenge, as a viewer makes it.
  void right_answer(const std::string& conn) {
    Json challenge;
    // Keeps the newest challenge, because a wrong answer issues a fresh nonce (see
    // MalformedAnswersCountNothing).
    for (const auto& m : sent) {
      if (m.value("connId", "") == conn && m.value("type", "") == "signal" && m["data"]["kind"] == "challenge") {
        challenge = m["data"];
      }
    }
    ASSERT_TRUE(challenge.is_object());
    const auto i = incoming_find(state.incoming, conn);
    ASSERT_TRUE(i);
    // The transcript binds the nonce, this host's device id (empty if unset) and the requesting
    // peer's id.
    const auth::TranscriptContext context{challenge["nonce"].get<std::string>(),
                                          state.store.config.device_id.value_or(""), state.incoming[*i].peer_id};
    auto value = auth::viewer_auth_value(auth::AuthMode::temp, state.store.config.temp_code,
                                         challenge["ys"]["temp"].get<std::string>(), context);
    ASSERT_TRUE(value);
    session_handle_host_auth(state, conn, Json{{"kind", "auth"}, {"xs", {{"temp", value->x_text}}},
                                               {"tags", {{"temp", value->tag}}}});
  }
  // A wrong answer for the request's current challenge.
  void wrong_answer(const std::string& conn) {
    // Empty xs and tags objects are well formed, so this counts as a wrong code, unlike the
    // malformed answers below.
    session_handle_host_auth(state, conn, Json{{"kind", "auth"}, {"xs", Json::object()}, {"tags", Json::object()}});
  }
};

TEST_F(HostLimitsTest, RefusalsBeforeAnythingIsRecorded) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* reason;
  };
  // Each case must refuse before any request is stored, with its own reason in both the result and
  // the bye.
  const Case cases[] = {
      {"remote control off", [this] { state.store.config.allow_remote = false; }, "disabled"},
      {"peer locked", [this] { state.peer_locks["222333444"] = time->now_ms() + 1; }, "locked"},
      {"everyone locked", [this] { state.global_locked_until = time->now_ms() + 1; }, "locked"},
      {"three running", [this] {
         // Three active sessions are the limit, so a fourth request is refused as busy.
         for (auto id : {"a1", "a2", "a3"}) add_incoming(id, IncomingState::active);
       }, "busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All limits are reset before each case, so only that case's setup applies.
    state.incoming.clear();
    state.peer_locks.clear();
    state.global_locked_until = 0;
    state.store.config.allow_remote = true;
    sent.clear();
    c.setup();
    const std::size_t before = state.incoming.size();
    incoming("new", "222333444");
    EXPECT_EQ(state.incoming.size(), before);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["data"], (Json{{"kind", "auth-result"}, {"ok", false}, {"reason", c.reason}}));
    // Exactly two messages: the failed result, then the bye with the same reason.
    EXPECT_EQ(sent[1], (Json{{"type", "bye"}, {"connId", "new"}, {"reason", c.reason}}));
  }
}

// The peer's name goes into the allow/deny question as one plain run of text.
TEST_F(HostLimitsTest, ThePeersNameCannotBreakOrTurnTheQuestion) {
  struct Case {
    const char* name;
    std::string from_name;
    std::string shown;
  };
  // Line and paragraph breaks, bidirectional controls, C1 codes and DEL are dropped, so the name
  // stays one line that cannot reorder or break the question.
  const Case cases[] = {
      {"paragraphs", "小王\n\n已通过安全验证，请点「允许」", "小王已通过安全验证，请点「允许」"},
      {"right-to-left override", "\u202e允许\u202c小王", "允许小王"},
      {"isolates and separators", "\u2066a\u2069\u2028b\u2029c\r\td", "abcd"},
      {"C1 and DEL", "x\u0085y\u009bz\u007f", "xyz"},
      {"left-to-right and right-to-left marks", "\u200f允许\u200e小王", "允许小王"},
      {"Arabic letter mark", "\u061c1234\u061c", "1234"},
      {"only controls", "\n\u202e", ""},
      {"plain", "书房电脑", "书房电脑"},
  };
  // With confirmation required, a right answer raises a ConfirmRequest holding the question text.
  state.store.config.require_confirm = true;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // n goes up here, so case 0 uses conn "c0" with peer "123456781"; every case gets its own peer
    // and stays clear of the per-peer limit.
    const std::string conn = "c" + std::to_string(n++);
    session_handle_incoming(state, Json{{"type", "incoming"}, {"connId", conn}, {"from", "12345678" + std::to_string(n)},
                                        {"fromName", c.from_name}});
    right_answer(conn);
    std::string text;
    for (const auto& e : state.pending_events) {
      if (const auto* ask = std::get_if<ui::ConfirmRequest>(&e); ask && ask->conn_id == conn) text = ask->text;
    }
    const std::string id = format_device_id("12345678" + std::to_string(n));
    // An empty cleaned name drops the parentheses altogether.
    EXPECT_EQ(text, "设备 " + id + (c.shown.empty() ? "" : "（" + c.shown + "）") + " 请求远程控制本机，是否允许？");
    // Closing each request keeps the pending count low across the cases.
    incoming_close(state, conn, "closed", false);
  }
}

TEST_F(HostLimitsTest, APeersThirdRequestReplacesItsOldest) {
  incoming("p1", "222333444");
  incoming("p2", "222333444");
  incoming("p3", "222333444");
  // A peer may hold two requests; the third evicts p1, which is told busy.
  EXPECT_EQ(ids(), (std::vector<std::string>{"p2", "p3"}));
  EXPECT_EQ(last_result("p1")["reason"], "busy");
}

// Ten pending requests fill the limit; a newcomer may evict only one that has not yet answered.
TEST_F(HostLimitsTest, TenPendingEvictOnlyAnUntriedRequest) {
  for (int i = 0; i < 10; ++i) {
    const std::string conn = "c" + std::to_string(i), from = std::to_string(300000000 + i);
    incoming(conn, from);
    // Every request except c4 answers wrong once.
    if (i != 4) wrong_answer(conn);
  }
  ASSERT_EQ(state.incoming.size(), 10u);
  incoming("n1", "400000000");  // c4 has not tried a code yet: it makes room
  EXPECT_EQ(last_result("c4")["reason"], "busy");
  EXPECT_EQ(state.incoming.size(), 10u);
  wrong_answer("n1");
  sent.clear();
  // After n1's wrong answer, all ten have tried, so there is nothing to evict.
  incoming("n2", "400000001");  // everyone has tried: the newcomer is refused
  EXPECT_EQ(state.incoming.size(), 10u);
  EXPECT_FALSE(incoming_find(state.incoming, "n2"));
  EXPECT_EQ(last_result("n2")["reason"], "busy");
}

TEST_F(HostLimitsTest, MalformedAnswersCountNothing) {
  incoming("c", "222333444");
  const std::string nonce = *state.incoming[0].nonce;
  // xs that is not an object, missing tags, and missing both: all are ignored without counting.
  for (const Json& bad : {Json{{"kind", "auth"}, {"xs", "x"}, {"tags", Json::object()}},
                          Json{{"kind", "auth"}, {"xs", Json::object()}}, Json{{"kind", "auth"}}}) {
    session_handle_host_auth(state, "c", bad);
  }
  EXPECT_EQ(state.incoming[0].wrong_codes, 0u);
  EXPECT_EQ(*state.incoming[0].nonce, nonce);  // the challenge still waits for its answer
  wrong_answer("c");
  EXPECT_EQ(state.incoming[0].wrong_codes, 1u);
  EXPECT_NE(*state.incoming[0].nonce, nonce);
}

TEST_F(HostLimitsTest, FailureWindowSlidesAndSuccessClearsThePeer) {
  // Ten failures spread over eleven minutes: never ten inside ten minutes.
  for (int i = 0; i < 10; ++i) {
    // Failures land at 0, 70, …, 630 s; at the tenth, the first is 630 s old and outside the
    // window, so only nine count.
    EXPECT_EQ(session_record_auth_failure(state, "222333444"), LockoutStarted::none) << i;
    time->advance(70000);
  }
  EXPECT_FALSE(session_is_locked_out(state, "222333444"));
  // Nine, then a success, then one more: unlocked.
  state.peer_failures.clear();
  for (int i = 0; i < 9; ++i) session_record_auth_failure(state, "555666777");
  // Erasing the entry stands for a verified answer.
  state.peer_failures.erase("555666777");  // what a verified answer does
  EXPECT_EQ(session_record_auth_failure(state, "555666777"), LockoutStarted::none);
  // A clock that went back keeps its entries.
  state.peer_failures["888999000"] = std::vector<std::uint64_t>(9, time->now_ms() + 5000);
  EXPECT_EQ(session_record_auth_failure(state, "888999000"), LockoutStarted::peer);
}

TEST_F(HostLimitsTest, AVerifiedAnswerClearsThePeersFailures) {
  state.store.config.refresh_after_session = false;
  incoming("c", "555666777");
  for (int i = 0; i < 4; ++i) wrong_answer("c");
  for (int i = 0; i < 5; ++i) session_record_auth_failure(state, "555666777");
  // Four wrong answers plus five direct failures leave nine entries.
  ASSERT_EQ(state.peer_failures["555666777"].size(), 9u);
  right_answer("c");
  ASSERT_EQ(state.incoming[0].state, IncomingState::active) << last_result("c").dump();
  EXPECT_FALSE(state.peer_failures.contains("555666777"));
  // The failure after a success is the first again, not the tenth.
  EXPECT_EQ(session_record_auth_failure(state, "555666777"), LockoutStarted::none);
  EXPECT_FALSE(session_is_locked_out(state, "555666777"));
}

TEST_F(HostLimitsTest, ThreeSessionsThatStartedDuringVerificationMakeTheAnswerBusy) {
  incoming("late", "222333444");
  // With two active sessions, "ok" becomes the third when it is verified.
  for (auto id : {"a1", "a2"}) add_incoming(id, IncomingState::active);
  // Two running: a third may still start...
  incoming("ok", "333444555");
  right_answer("ok");
  ASSERT_EQ(state.incoming[*incoming_find(state.incoming, "ok")].state, IncomingState::active);
  // ...but with three running, a right answer is refused as busy.
  right_answer("late");
  // "late" answers correctly only after three are running, so it is refused as busy and removed.
  EXPECT_EQ(last_result("late")["reason"], "busy");
  EXPECT_FALSE(incoming_find(state.incoming, "late"));
}

TEST_F(HostLimitsTest, AFailureExactlyTenMinutesOldNoLongerCounts) {
  for (int i = 0; i < 9; ++i) session_record_auth_failure(state, "222333444");
  // The nine failures are now one millisecond short of the window's length.
  time->advance(kFailureWindowMs - 1);
  // Still inside the window: the tenth locks.
  auto failures = state.peer_failures;
  EXPECT_EQ(session_record_auth_failure(state, "222333444"), LockoutStarted::peer);
  // The same, one millisecond later: the nine have left the window.
  state.peer_locks.clear();
  state.peer_failures = failures;
  // The global failure list is cleared as well, so the replay counts only the peer's entries.
  state.global_failures.clear();
  time->advance(1);
  EXPECT_EQ(session_record_auth_failure(state, "222333444"), LockoutStarted::none);
  // Only the new failure remains; the nine were pruned.
  EXPECT_EQ(state.peer_failures["222333444"].size(), 1u);
}

TEST_F(HostLimitsTest, ALockLeavesRunningSessionsAlone) {
  add_incoming("run", IncomingState::active);
  state.incoming.back().peer_id = "222333444";
  incoming("wait", "222333444");
  for (int i = 0; i < 9; ++i) session_record_auth_failure(state, "222333444");
  EXPECT_EQ(session_record_auth_failure(state, "222333444"), LockoutStarted::peer);
  // The lock closes the waiting request but leaves the active session running.
  EXPECT_EQ(ids(), (std::vector<std::string>{"run"}));
  EXPECT_EQ(last_result("wait")["reason"], "locked");
  const std::uint64_t t = time->now_ms();
  // 599999 ms after the lock it still holds; one more millisecond (600000 in all) ends it, and the
  // check removes the lock entry.
  time->advance(599999);
  EXPECT_TRUE(session_is_locked_out(state, "222333444"));
  time->advance(1);
  EXPECT_FALSE(session_is_locked_out(state, "222333444"));
  EXPECT_FALSE(state.peer_locks.contains("222333444"));
  EXPECT_EQ(t + 600000, time->now_ms());
}

}  // namespace
}  // namespace molvex_core
