// Verification outcomes between two cores: wrong codes, lockouts, local confirmation, saved
// passwords, link loss and the server's own messages.
#include "core/app_state.hpp"
#include "core/lockouts.hpp"
#include "core/sessions.hpp"
#include "core/base/text.hpp"
#include "core/settings_ops.hpp"
#include "core/shell_commands.hpp"
#include "core/vault.hpp"
#include "platform/secret/testing/memory_secret_store.hpp"
#include "tests/core/verify/verify_scenarios.hpp"

namespace molvex_core::testing {
namespace {

// Gives a null Json when "remaining" is absent, so the comparison with numbers fails in the
// assertion instead of throwing on a missing key.
Json remaining_of(const Json& m) { return m.contains("remaining") ? m["remaining"] : Json(); }

// Each wrong code in one session lowers the count by one; the fifth also ends the session.
TEST_P(VerifyScenario, FiveWrongCodesCountDownThenTooMany) {
  start();
  const std::string label = connect();
  std::vector<Json> remaining;
  for (int i = 0; i < 5; ++i) submit(label, "WRONG" + std::to_string(i));
  for (const auto& m : page_kinds(label, "auth-result")) {
    EXPECT_EQ(m["reason"], "bad-code");
    remaining.push_back(remaining_of(m));
  }
  // Five failures give 4, 3, 2, 1 and 0, and the last is followed by a "too-many" bye.
  EXPECT_EQ(remaining, (std::vector<Json>{4, 3, 2, 1, 0}));
  auto challenges = page_kinds(label, "challenge");
  ASSERT_EQ(challenges.size(), 5u);  // the first and one after each of the first four failures
  // Each new challenge carries a fresh nonce, so an answer to an earlier one cannot be replayed.
  for (std::size_t i = 1; i < challenges.size(); ++i) EXPECT_NE(challenges[i]["nonce"], challenges[i - 1]["nonce"]);
  EXPECT_EQ(page_kinds(label, "bye"), (std::vector<Json>{{{"kind", "bye"}, {"reason", "too-many"}}}));
  EXPECT_EQ(viewer_state(label), OutgoingState::ended);
  EXPECT_EQ(incoming_count(), 0u);
  // A right code after the end changes nothing.
  submit(label, kTempCode);
  // The session has ended, so nothing starts on the host.
  EXPECT_TRUE(host_events<ui::HostStart>().empty());
}

// The host counts failures per peer across sessions: five in the first session and five in the
// second make ten.
TEST_P(VerifyScenario, TenFailuresLockThePeerForTenMinutes) {
  start();
  const std::string first = connect();
  for (int i = 0; i < 5; ++i) submit(first, "WRONG");
  // The first session already ended on its fifth failure; closing and destroying it frees the
  // viewer to connect again.
  cmd_viewer_close(cores->core(kViewer), first, Json("ended"));
  on_viewer_destroyed(cores->core(kViewer), first);
  const std::string second = connect();
  for (int i = 0; i < 5; ++i) submit(second, "WRONG");
  // The tenth failure locks: it is answered "locked", not "bad-code".
  auto results = page_kinds(second, "auth-result");
  ASSERT_EQ(results.size(), 5u);
  // Inside the second session, the fourth result still shows 1 remaining, since that count is per
  // session.
  EXPECT_EQ(remaining_of(results[3]), 1);
  // The fifth, which is the peer's tenth failure overall, is answered "locked" and not "bad-code".
  EXPECT_EQ(results[4], (Json{{"kind", "auth-result"}, {"ok", false}, {"reason", "locked"}}));
  EXPECT_EQ(page_kinds(second, "bye"), (std::vector<Json>{{{"kind", "bye"}, {"reason", "locked"}}}));
  on_viewer_destroyed(cores->core(kViewer), second);

  const std::string third = connect();  // refused at once, nothing recorded
  EXPECT_EQ(page_kinds(third, "auth-result"), (std::vector<Json>{{{"kind", "auth-result"}, {"ok", false}, {"reason", "locked"}}}));
  EXPECT_TRUE(page_kinds(third, "challenge").empty());
  EXPECT_EQ(incoming_count(), 0u);
  on_viewer_destroyed(cores->core(kViewer), third);

  // One millisecond short of the lock's length, the peer is still refused with no challenge.
  cores->time().advance(kLockLengthMs - 1);
  const std::string fourth = connect();
  EXPECT_TRUE(page_kinds(fourth, "challenge").empty());
  on_viewer_destroyed(cores->core(kViewer), fourth);
  // The last millisecond ends the lock, and the next connection is challenged as usual.
  cores->time().advance(1);
  const std::string fifth = connect();
  EXPECT_EQ(page_kinds(fifth, "challenge").size(), 1u);
  submit(fifth, kTempCode);
  EXPECT_EQ(viewer_state(fifth), OutgoingState::active);
}

// Twenty failures from any peers lock every peer; the real viewer's failure is the twentieth.
TEST_P(VerifyScenario, TwentyFailuresLockEveryone) {
  // The global count covers every peer: nineteen other devices and this viewer's one failure make
  // twenty.
  start();
  const std::string label = connect();
  // Nineteen other devices fail once each and give up.
  for (int i = 0; i < 19; ++i) {
    // Nine-digit IDs 500000000 to 500000018, each with its own connId from fake-0 to fake-18.
    const std::string peer = std::to_string(500000000 + i), conn = "fake-" + std::to_string(i);
    auto signal = [&](Json data) {
      return Json{{"type", "signal"}, {"connId", conn}, {"from", peer}, {"data", std::move(data)}};
    };
    transport->server_push(kHost, Json{{"type", "incoming"}, {"connId", conn}, {"from", peer}});
    // An auth with empty xs and tags cannot match, so it counts as one failure; the hangup then
    // ends that session.
    transport->server_push(kHost, signal({{"kind", "auth"}, {"xs", Json::object()}, {"tags", Json::object()}}));
    transport->server_push(kHost, signal({{"kind", "hangup"}, {"reason", "user-cancel"}}));
  }
  ASSERT_TRUE(cores->settle());
  // Only the real viewer's session is left once the fakes have hung up.
  EXPECT_EQ(incoming_count(), 1u);
  EXPECT_EQ(page_kinds(label, "challenge").size(), 1u);
  submit(label, "WRONG");
  EXPECT_EQ(page_kinds(label, "auth-result"), (std::vector<Json>{{{"kind", "auth-result"}, {"ok", false}, {"reason", "locked"}}}));
  EXPECT_EQ(incoming_count(), 0u);
  Json app = state_snapshot_and_flush(cores->core(kHost));
  // The lock lasts 600000 ms, ten minutes from the moment of the twentieth failure.
  EXPECT_EQ(app["hostLockedUntil"], cores->time().now_ms() + 600000);

  on_viewer_destroyed(cores->core(kViewer), label);
  cores->time().advance(600000);
  // Exactly 600000 ms later the lock has expired and is reported as 0.
  EXPECT_EQ(state_snapshot_and_flush(cores->core(kHost))["hostLockedUntil"], 0);
  const std::string again = connect();
  EXPECT_EQ(page_kinds(again, "challenge").size(), 1u);
}

// Runs once with an in-time answer and once without any, each on fresh cores.
TEST_P(VerifyScenario, LocalConfirmationWithStaleAnswersAndTimeout) {
  for (const bool answer_in_time : {true, false}) {
    SCOPED_TRACE(answer_in_time ? "answered" : "timed out");
    fresh();
    // With confirmation required, a right code makes the host ask its user before any session
    // starts.
    start("temp", /*require_confirm=*/true);
    const std::string label = connect();
    submit(label, kTempCode);
    auto asks = host_events<ui::ConfirmRequest>();
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0].title, "远程控制请求");
    EXPECT_EQ(asks[0].text, "设备 " + format_device_id(cores->device_id(kViewer)) + "（笔记本） 请求远程控制本机，是否允许？");
    const std::string conn = asks[0].conn_id;
    // An answer tagged with another generation is ignored, so an answer left over from an earlier
    // request cannot start this one.
    incoming_request_answer(cores->core(kHost), conn, asks[0].generation + 1, true);  // stale generation
    ASSERT_TRUE(cores->settle());
    EXPECT_TRUE(host_events<ui::HostStart>().empty());
    if (answer_in_time) {
      incoming_request_answer(cores->core(kHost), conn, asks[0].generation, true);
      ASSERT_TRUE(cores->settle());
      EXPECT_EQ(host_events<ui::HostStart>().size(), 1u);
      EXPECT_EQ(viewer_state(label), OutgoingState::active);
      // Its timeout, 30000 ms, passes after the answer and leaves the running session alone.
      cores->time().advance(30000);  // the timer of an answered request does nothing
      ASSERT_TRUE(cores->settle());
      EXPECT_EQ(viewer_state(label), OutgoingState::active);
    } else {
      // With no answer, the same 30000 ms rejects the request and sends a "rejected" bye.
      cores->time().advance(30000);
      ASSERT_TRUE(cores->settle());
      EXPECT_EQ(page_kinds(label, "auth-result").back()["reason"], "rejected");
      EXPECT_EQ(page_kinds(label, "bye"), (std::vector<Json>{{{"kind", "bye"}, {"reason", "rejected"}}}));
      // An answer that arrives after the timeout finds no request left, so nothing starts.
      incoming_request_answer(cores->core(kHost), conn, asks[0].generation, true);  // too late
      ASSERT_TRUE(cores->settle());
      EXPECT_TRUE(host_events<ui::HostStart>().empty());
      EXPECT_EQ(incoming_count(), 0u);
    }
  }
}


// Remembering the host's fixed password, and when nothing is stored or a stored one is forgotten.
TEST_P(VerifyScenario, RememberOnAndOff) {
  // saved_before seeds a sealed password for the host before connecting; pw_saved is what the
  // auth-result reports; saved_after is whether one is stored once verification is done.
  struct Case {
    const char* name;
    const char* host_mode;
    bool saved_before;
    const char* code;
    bool remember;
    bool pw_saved;
    bool saved_after;
    bool keyring_asks = false;  // the viewer's keyring is locked or missing: using it shows a dialog
    bool no_keyring = false;    // the viewer's keyring fails every call
  };
  const Case cases[] = {
      {"fixed password remembered", "fixed", false, kFixedPassword, true, true, true},
      {"temporary code never stored", "temp", false, kTempCode, true, false, false},
      {"remember off forgets the stored one", "temp", true, kTempCode, false, false, false},
      {"temporary code keeps the stored one", "temp", true, kTempCode, true, false, true},
      {"a keyring that would ask is left alone", "fixed", false, kFixedPassword, true, false, false, true},
      {"no keyring at all", "fixed", false, kFixedPassword, true, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    start(c.host_mode);
    const std::string host_id = cores->device_id(kHost);
    // This keyring is installed on the viewer only in the two keyring cases; the others keep the
    // viewer's own store.
    auto keyring = std::make_shared<molvex_platform::secret::MemorySecretStore>();
    if (c.keyring_asks) keyring->require_user(molvex_platform::secret::StoreError{1001, "密钥环已锁定"});
    if (c.no_keyring) {
      using Op = molvex_platform::secret::MemorySecretStore::Op;
      // Every read, add and update fails, so sealing the password cannot succeed.
      for (Op op : {Op::read, Op::add, Op::update}) keyring->fail(op, molvex_platform::secret::StoreError{2, "没有密钥服务"});
    }
    if (c.keyring_asks || c.no_keyring)
      with_state(kViewer, [&](CoreState& s) { s.store.secret_store = std::make_shared<KeychainVault>("svc", keyring); });
    if (c.saved_before) {
      // Seeds a stored password, sealed with the viewer's own store under the host's ID.
      with_state(kViewer, [&](CoreState& s) {
        store_remember_device(s.store, host_id, "书房电脑", "linux", 1);
        store_find_device(s.store, host_id)->saved_pw = *s.store.secret_store->seal(host_id, kFixedPassword);
      });
    }
    const std::string label = connect();
    EXPECT_EQ(page_kinds(label, "challenge").at(0)["autoAuth"], false);  // the host offers no fixed password
    submit(label, c.code, c.remember);
    auto results = page_kinds(label, "auth-result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["ok"], true);
    EXPECT_EQ(results[0]["pwSaved"], c.pw_saved);
    // Only a password that was to be kept and could not be is reported as not remembered.
    EXPECT_EQ(results[0].value("pwSaveFailed", false), c.keyring_asks || c.no_keyring);
    // And whether that is because the keyring is only locked, which a session keeps it.
    EXPECT_EQ(results[0].value("pwSaveLocked", false), c.keyring_asks);
    // Neither a locked keyring nor a missing one is allowed to show a dialog during verification.
    EXPECT_EQ(keyring->prompts(), 0);
    bool saved = false;
    with_state(kViewer, [&](CoreState& s) {
      const Device* d = store_find_device(s.store, host_id);
      saved = d && !d->saved_pw.empty();
    });
    EXPECT_EQ(saved, c.saved_after);
  }
}

// A saved fixed password answers the next challenge by itself; once the host changed its password
// the saved one is refused, deleted, and the user is asked.
TEST_P(VerifyScenario, SavedPasswordLogsInAutomaticallyUntilInvalid) {
  // The first connection saves the fixed password; the second uses it with no input; the third
  // meets a changed password.
  start("fixed");
  const std::string first = connect();
  submit(first, kFixedPassword, /*remember=*/true);
  ASSERT_EQ(page_kinds(first, "auth-result").at(0)["pwSaved"], true);
  cmd_viewer_close(cores->core(kViewer), first, Json("user"));
  on_viewer_destroyed(cores->core(kViewer), first);
  ASSERT_TRUE(cores->settle());

  const std::string second = connect();
  // With a saved password, the viewer's challenge handling sends it without asking the user.
  EXPECT_EQ(page_kinds(second, "challenge").at(0)["autoAuth"], true);
  EXPECT_EQ(page_kinds(second, "auth-result"), (std::vector<Json>{{{"kind", "auth-result"}, {"ok", true}, {"autoAuth", true}}}));
  EXPECT_EQ(viewer_state(second), OutgoingState::active);
  cmd_viewer_close(cores->core(kViewer), second, Json("user"));
  on_viewer_destroyed(cores->core(kViewer), second);

  // Changes the host's fixed password; this step expects store_fixed_password to return no value.
  with_state(kHost, [](CoreState& s) { ASSERT_FALSE(store_fixed_password(s.store, "changed").has_value()); });
  ASSERT_TRUE(cores->settle());
  const std::string third = connect();
  auto results = page_kinds(third, "auth-result");
  ASSERT_EQ(results.size(), 1u);
  // The automatic attempt counts as a normal failure, leaving 4 remaining, and is flagged so the
  // page can say the saved one was refused.
  EXPECT_EQ(results[0], (Json{{"kind", "auth-result"}, {"ok", false}, {"reason", "bad-code"}, {"remaining", 4},
                               {"savedInvalid", true}}));
  auto challenges = page_kinds(third, "challenge");
  ASSERT_EQ(challenges.size(), 2u);
  // The retry challenge is not answered automatically, since the saved password is tried only once
  // per start.
  EXPECT_EQ(challenges[1]["autoAuth"], false);  // tried once per start
  with_state(kViewer, [&](CoreState& s) {
    // The refused password has been deleted from the viewer's store.
    EXPECT_TRUE(store_find_device(s.store, cores->device_id(kHost))->saved_pw.empty());
  });
  submit(third, "changed");
  EXPECT_EQ(viewer_state(third), OutgoingState::active);
}

// The link going down ends what is still being verified; running sessions go on.
TEST_P(VerifyScenario, LinkLossEndsPendingSessionsOnly) {
  start();
  const std::string label = connect();
  // Both cores lose the server link while the session is still waiting for its code.
  transport->take_offline(kHost, "网络断开");
  transport->take_offline(kViewer, "网络断开");
  ASSERT_TRUE(cores->settle());
  EXPECT_EQ(incoming_count(), 0u);
  // A session still being verified ends with "server-offline" and is dropped on the host.
  EXPECT_EQ(page_kinds(label, "connect-error"), (std::vector<Json>{{{"kind", "connect-error"}, {"reason", "server-offline"}}}));
  EXPECT_EQ(viewer_state(label), OutgoingState::ended);
  on_viewer_destroyed(cores->core(kViewer), label);

  transport->bring_online(kHost);
  transport->bring_online(kViewer);
  ASSERT_TRUE(cores->settle());
  // The cores are back online, and a session is taken all the way to Active.
  const std::string active = establish();
  transport->take_offline(kHost, "网络断开");
  transport->take_offline(kViewer, "网络断开");
  ASSERT_TRUE(cores->settle());
  // Losing the link again leaves a running session in place on both sides.
  EXPECT_EQ(incoming_count(), 1u);
  EXPECT_EQ(viewer_state(active), OutgoingState::active);
  // Connecting while offline is refused.
  EXPECT_EQ(cmd_app_connect(cores->core(kViewer), Json("123456789"))["error"], "尚未连接到服务器，请稍后再试");
}

TEST_P(VerifyScenario, KickedEndsEverySessionWithoutByes) {
  start();
  const std::string label = establish();
  // Counts what was already received, so only the messages sent after the kick are checked for
  // byes.
  const std::size_t host_before = transport->received(kHost).size();
  const std::size_t viewer_before = transport->received(kViewer).size();
  transport->server_push(kHost, Json{{"type", "kicked"}});
  transport->server_push(kViewer, Json{{"type", "kicked"}});
  ASSERT_TRUE(cores->settle());
  EXPECT_EQ(page_kinds(label, "bye"), (std::vector<Json>{{{"kind", "bye"}, {"reason", "kicked"}}}));
  EXPECT_EQ(incoming_count(), 0u);
  EXPECT_EQ(host_events<ui::HostStop>().size(), 1u);
  for (auto side : {kHost, kViewer}) {
    // Neither side sends a bye to the server after being kicked.
    for (const auto& m : server_got(side, side == kHost ? host_before : viewer_before)) EXPECT_NE(m.value("type", ""), "bye");
  }
}

// After a reconnect: the byes refused meanwhile (in order), session-active for running host
// sessions, then the presence query.
TEST_P(VerifyScenario, ReconnectResendsByesThenSessionActiveThenPresence) {
  start();
  establish();
  const std::string conn = host_conn_id();
  const std::string viewer_id = cores->device_id(kViewer);
  with_state(kHost, [&](CoreState& s) { store_remember_device(s.store, viewer_id, "笔记本", "win", 1); });
  // Goes offline without a reason.
  transport->take_offline(kHost, std::nullopt);
  ASSERT_TRUE(cores->settle());
  // Byes sent while offline cannot go out, so they are queued in pending_byes.
  with_state(kHost, [](CoreState& s) {
    send_bye(s, "gone-1", "closed");
    send_bye(s, "gone-2", "timeout");
  });
  const std::size_t before = transport->received(kHost).size();
  transport->bring_online(kHost);
  ASSERT_TRUE(cores->settle());
  auto got = server_got(kHost, before);
  // After reconnecting: the queued byes in the order they were sent, then session-active for the
  // running session, then presence.
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[0], (Json{{"type", "bye"}, {"connId", "gone-1"}, {"reason", "closed"}}));
  EXPECT_EQ(got[1], (Json{{"type", "bye"}, {"connId", "gone-2"}, {"reason", "timeout"}}));
  EXPECT_EQ(got[2], (Json{{"type", "session-active"}, {"connId", conn}}));
  EXPECT_EQ(got[3]["type"], "presence");
  // The queue is emptied once its byes have been sent.
  with_state(kHost, [](CoreState& s) { EXPECT_TRUE(s.pending_byes.empty()); });
}

TEST_P(VerifyScenario, ConnectCommandChecksAndFivePendingLimit) {
  start();
  const Core& viewer = cores->core(kViewer);
  const std::string bad = "设备 ID 应为 9 位数字";
  // Refused input: eight digits, dashes, a number instead of a string, and 33 spaces.
  EXPECT_EQ(cmd_app_connect(viewer, Json("12345678"))["error"], bad);
  EXPECT_EQ(cmd_app_connect(viewer, Json("123-456-789"))["error"], bad);
  EXPECT_EQ(cmd_app_connect(viewer, Json(123456789))["error"], bad);
  EXPECT_EQ(cmd_app_connect(viewer, Json(std::string(33, ' ')))["error"], bad);
  // A device cannot connect to its own ID.
  EXPECT_EQ(cmd_app_connect(viewer, Json(cores->device_id(kViewer)))["error"], "不能远程控制本机");
  // Five requests still waiting (the server has not answered yet), then a sixth.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cmd_app_connect(viewer, Json(" 20000000" + std::to_string(i) + " ")), (Json{{"ok", true}}));
  // A sixth request while five still wait is refused.
  EXPECT_EQ(cmd_app_connect(viewer, Json("200000009"))["error"], "同时发起的连接过多，请稍后再试");
  // A device with a live session is focused, not connected twice.
  EXPECT_EQ(cmd_app_connect(viewer, Json("200 000 000")), (Json{{"ok", true}}));
  // Only the viewer is pumped, so the server has not answered yet and the requests are still
  // waiting.
  ASSERT_TRUE(cores->sync_pump(kViewer));
  EXPECT_EQ(viewer_events<ui::OpenViewer>().size(), 5u);
  EXPECT_EQ(viewer_events<ui::FocusWindow>().size(), 1u);
  // The server answers: nobody is online under those IDs.
  ASSERT_TRUE(cores->settle());
  with_state(kViewer, [](CoreState& s) {
    // Every request ends once the server reports its device offline.
    for (const auto& o : s.outgoing) EXPECT_EQ(o.state, OutgoingState::ended);
  });
  // With nothing left waiting, the same ID that was refused above is now accepted.
  EXPECT_EQ(cmd_app_connect(viewer, Json("200000009")), (Json{{"ok", true}}));
}

}  // namespace
}  // namespace molvex_core::testing
