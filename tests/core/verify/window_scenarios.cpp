// The core's side of the viewer window: reloads, close requests, the page ending the session, the
// native viewer failing, remembering the device, and the host's overlay disconnect.
#include "core/base/text.hpp"
#include "core/host_callbacks.hpp"
#include "core/sessions.hpp"
#include "core/shell_commands.hpp"
#include "tests/core/verify/verify_scenarios.hpp"

namespace molvex_core::testing {
namespace {

std::size_t count_type(const std::vector<Json>& messages, const std::string& type) {
  std::size_t n = 0;
  for (const auto& m : messages) n += m.value("type", "") == type;
  return n;
}

TEST_P(VerifyScenario, ReloadRestartsUnderANewConnection) {
  start();
  const std::string label = establish();
  const Core& viewer = cores->core(kViewer);
  on_page_load(viewer, label, true);
  on_page_load(viewer, label, false);  // the first load changes nothing
  ASSERT_TRUE(cores->settle());
  const std::string old_conn = viewer_conn_id(label);
  EXPECT_EQ(host_conn_id(), old_conn);

  on_page_load(viewer, label, true);
  on_page_load(viewer, label, false);
  ASSERT_TRUE(cores->settle());
  const std::string new_conn = viewer_conn_id(label);
  EXPECT_NE(new_conn, old_conn);
  EXPECT_EQ(host_conn_id(), new_conn);  // the old host session ended with "reconnect"
  EXPECT_EQ(host_events<ui::HostStop>().size(), 1u);
  EXPECT_EQ(viewer_state(label), OutgoingState::challenged);
  const std::size_t before = page(label).size();
  page_subscribe(viewer, label);  // the new page picks up the new challenge
  ASSERT_TRUE(cores->settle());
  auto after = page(label);
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back()["kind"], "challenge");
  submit(label, host_code());  // renewed when the first session ended
  EXPECT_EQ(viewer_state(label), OutgoingState::active);

  // A reload while the link is down ends the session at once.
  transport->take_offline(kViewer, std::nullopt);
  ASSERT_TRUE(cores->settle());
  on_page_load(viewer, label, true);
  on_page_load(viewer, label, false);
  page_subscribe(viewer, label);
  ASSERT_TRUE(cores->settle());
  EXPECT_EQ(viewer_state(label), OutgoingState::ended);
  EXPECT_EQ(page(label).back(), (Json{{"kind", "connect-error"}, {"reason", "server-offline"}}));
}

// The host's bye for the old connection arrives while the reloaded page is still loading: it must
// not reach the new page, which goes on to the new connection's challenge.
TEST_P(VerifyScenario, ReloadWhileTheHostsByeIsInFlight) {
  start();
  const std::string label = establish();
  const Core& viewer = cores->core(kViewer);
  on_page_load(viewer, label, true);
  on_page_load(viewer, label, false);
  ASSERT_TRUE(cores->settle());
  const std::string old_conn = host_conn_id();
  const std::size_t before = page(label).size();

  on_page_load(viewer, label, true);
  with_state(kHost, [&](CoreState& s) { incoming_close(s, old_conn, "peer-closed", true); });
  ASSERT_TRUE(cores->settle());
  on_page_load(viewer, label, false);
  page_subscribe(viewer, label);
  ASSERT_TRUE(cores->settle());

  EXPECT_NE(viewer_conn_id(label), old_conn);
  EXPECT_EQ(viewer_state(label), OutgoingState::challenged);
  auto after = page(label);
  ASSERT_GT(after.size(), before);
  for (std::size_t k = before; k < after.size(); ++k) EXPECT_NE(after[k]["kind"], "bye") << after[k].dump();
  EXPECT_EQ(after.back()["kind"], "challenge");
}

TEST_P(VerifyScenario, CloseRequestAsksOnceWhileActive) {
  start();
  const std::string label = connect();
  const Core& viewer = cores->core(kViewer);
  EXPECT_TRUE(on_viewer_close_requested(viewer, label));  // still verifying: closes at once
  submit(label, kTempCode);
  EXPECT_FALSE(on_viewer_close_requested(viewer, label));
  EXPECT_FALSE(on_viewer_close_requested(viewer, label));
  ASSERT_TRUE(cores->sync_pump(kViewer));
  auto asks = viewer_events<ui::AskDisconnect>();
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].text, "要断开与 书房电脑（" + format_device_id(cores->device_id(kHost)) + "） 的远程控制吗？");
  disconnect_confirm_answer(viewer, label, false);
  EXPECT_FALSE(on_viewer_close_requested(viewer, label));
  ASSERT_TRUE(cores->sync_pump(kViewer));
  EXPECT_EQ(viewer_events<ui::AskDisconnect>().size(), 2u);

  disconnect_confirm_answer(viewer, label, true);
  ASSERT_TRUE(cores->settle());
  EXPECT_EQ(viewer_events<ui::CloseWindow>().size(), 1u);
  EXPECT_EQ(incoming_count(), 0u);
  EXPECT_TRUE(on_viewer_close_requested(viewer, label));
  const std::size_t sent = transport->received(kViewer).size();
  on_viewer_destroyed(viewer, label);
  ASSERT_TRUE(cores->settle());
  EXPECT_EQ(count_type(server_got(kViewer, sent), "bye"), 0u);  // ended already
  with_state(kViewer, [](CoreState& s) { EXPECT_TRUE(s.outgoing.empty()); });
}

TEST_P(VerifyScenario, PageEndingTheSessionSendsOneBye) {
  start();
  const std::string label = establish();
  const std::size_t sent = transport->received(kViewer).size();
  cmd_viewer_ended(cores->core(kViewer), label, Json("no-offer"));
  cmd_viewer_ended(cores->core(kViewer), label, Json("no-offer"));
  ASSERT_TRUE(cores->settle());
  auto got = server_got(kViewer, sent);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["reason"], "no-offer");
  EXPECT_EQ(viewer_state(label), OutgoingState::ended);
  EXPECT_TRUE(page_kinds(label, "bye").empty());
  EXPECT_EQ(incoming_count(), 0u);
  with_state(kViewer, [](CoreState& s) { EXPECT_EQ(s.outgoing.size(), 1u); });  // the window keeps its record
}

TEST_P(VerifyScenario, NativeFailureEndsTheSessionAndTheNextOfferGoesToThePage) {
  start();
  const Core& viewer = cores->core(kViewer);
  set_native_viewer_enabled(viewer, true);
  const std::string label = establish();
  const std::string conn = host_conn_id();
  host_send_signal(cores->core(kHost), conn, Json{{"kind", "offer"}, {"sdp", test_sdp()}});
  ASSERT_TRUE(cores->settle());
  native_viewer_switch(viewer, label, conn, true, "");
  native_controller_failed(viewer, label, "some-other-conn");  // not this window's connection
  ASSERT_TRUE(cores->settle());
  EXPECT_EQ(viewer_state(label), OutgoingState::active);

  native_controller_failed(viewer, label, conn);
  ASSERT_TRUE(cores->settle());
  EXPECT_EQ(viewer_state(label), OutgoingState::ended);
  EXPECT_EQ(page_kinds(label, "bye").size(), 1u);
  EXPECT_EQ(viewer_events<ui::NativeClose>().size(), 1u);
  EXPECT_EQ(incoming_count(), 0u);

  on_page_load(viewer, label, true);
  on_page_load(viewer, label, false);
  on_page_load(viewer, label, true);
  on_page_load(viewer, label, false);
  page_subscribe(viewer, label);
  ASSERT_TRUE(cores->settle());
  submit(label, host_code());
  host_send_signal(cores->core(kHost), host_conn_id(), Json{{"kind", "offer"}, {"sdp", test_sdp()}});
  ASSERT_TRUE(cores->settle());
  EXPECT_EQ(viewer_events<ui::NativeOffer>().size(), 1u);  // only the first session's
  EXPECT_EQ(page_kinds(label, "offer").back(), (Json{{"kind", "offer"}, {"sdp", test_sdp()}}));
}

// Candidates held for the native viewer are capped at 500; a native start that reports after the
// session ended only closes what it started.
TEST_P(VerifyScenario, HeldCandidatesAreCappedAndLateNativeReportsOnlyClose) {
  start();
  const Core& viewer = cores->core(kViewer);
  set_native_viewer_enabled(viewer, true);
  const std::string label = establish();
  const std::string conn = host_conn_id();
  host_send_signal(cores->core(kHost), conn, Json{{"kind", "offer"}, {"sdp", test_sdp()}});
  for (int i = 0; i < 501; ++i) {
    host_send_signal(cores->core(kHost), conn, Json{{"kind", "ice"}, {"candidate", {{"candidate", std::to_string(i)}}}});
  }
  ASSERT_TRUE(cores->settle());
  with_state(kViewer, [](CoreState& s) {
    ASSERT_TRUE(s.outgoing.at(0).native.has_value());
    const auto& held = std::get<NativePending>(*s.outgoing[0].native).held;
    ASSERT_EQ(held.size(), 500u);
    EXPECT_EQ(held.back()["candidate"]["candidate"], "499");
  });

  cmd_viewer_ended(viewer, label, Json("user"));
  ASSERT_TRUE(cores->settle());
  const std::size_t closes = viewer_events<ui::NativeClose>().size();
  EXPECT_EQ(closes, 1u);  // ending drops the pending slot
  const std::size_t page_before = page(label).size();
  native_viewer_switch(viewer, label, conn, false, "late failure");
  native_viewer_switch(viewer, label, conn, true, "");
  ASSERT_TRUE(cores->settle());
  EXPECT_EQ(viewer_events<ui::NativeClose>().size(), closes + 1);
  EXPECT_EQ(viewer_events<ui::NativeSignal>().size(), 0u);
  EXPECT_EQ(page(label).size(), page_before);
}

TEST_P(VerifyScenario, RememberDeviceAndOverlayDisconnect) {
  start();
  const std::string label = establish();
  const std::string host_id = cores->device_id(kHost);
  viewer_remember(cores->core(kViewer), label, Json{{"id", "123456789"}, {"name", "别人"}});
  viewer_remember(cores->core(kViewer), label, Json{{"id", host_id}, {"name", ""}, {"platform", 7}});
  with_state(kViewer, [&](CoreState& s) {
    ASSERT_EQ(s.store.config.devices.size(), 1u);
    EXPECT_EQ(s.store.config.devices[0].id, host_id);
    EXPECT_EQ(s.store.config.devices[0].name, "书房电脑");
    EXPECT_EQ(s.store.config.devices[0].platform, "linux");
  });

  // "all" ends running sessions only; a connection ID ends that request whatever its state.
  transport->server_push(kHost, Json{{"type", "incoming"}, {"connId", "pending-1"}, {"from", "300000000"}});
  ASSERT_TRUE(cores->settle());
  ASSERT_EQ(incoming_count(), 2u);
  cmd_overlay_disconnect(cores->core(kHost), Json("all"));
  ASSERT_TRUE(cores->settle());
  EXPECT_EQ(page_kinds(label, "bye"), (std::vector<Json>{{{"kind", "bye"}, {"reason", "host-disconnected"}}}));
  EXPECT_EQ(host_conn_id(), "pending-1");
  cmd_overlay_disconnect(cores->core(kHost), Json(5));
  cmd_overlay_disconnect(cores->core(kHost), Json("pending-1"));
  ASSERT_TRUE(cores->settle());
  EXPECT_EQ(incoming_count(), 0u);
}

// The host checks the answer against its secrets as they are now, and names the mode that matched.
TEST_P(VerifyScenario, AnswerIsCheckedAgainstTheCurrentSecrets) {
  struct Case {
    const char* name;
    const char* mode;
    const char* typed;
    const char* temp_code;  // the host's code when the answer arrives
    const char* via;        // empty: refused
  };
  const Case cases[] = {
      {"fixed password in both", "both", kFixedPassword, kTempCode, "fixed"},
      {"code in both", "both", kTempCode, kTempCode, "temp"},
      {"text that is both", "both", kFixedPassword, "OPENSESAME", "temp"},
      {"code renewed meanwhile", "temp", kTempCode, "ZZZZ9999", ""},
      {"fixed not offered", "temp", kFixedPassword, kTempCode, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    start(c.mode);
    if (std::string(c.temp_code) == "OPENSESAME") {
      with_state(kHost, [](CoreState& s) { s.store.config.temp_code = "OPENSESAME"; });
    }
    const std::string label = connect();
    with_state(kHost, [&](CoreState& s) {
      if (std::string(c.temp_code) != "OPENSESAME") s.store.config.temp_code = c.temp_code;
    });
    submit(label, c.typed);
    auto results = signals_of(kHost, "auth-result");
    ASSERT_EQ(results.size(), 1u);
    if (*c.via) {
      EXPECT_EQ(results[0]["via"], c.via);
      EXPECT_EQ(viewer_state(label), OutgoingState::active);
    } else {
      EXPECT_EQ(results[0]["reason"], "bad-code");
      EXPECT_EQ(results[0]["remaining"], 4);
    }
  }
}

// The page's code reaches the host only when it is a text of at most 64 units that is not blank; a
// code typed with spaces and in lower case is passed on as typed (the exchange normalises it).
TEST_P(VerifyScenario, SubmittedCodesAreCheckedBeforeTheyAreAnswered) {
  start();
  const std::string label = connect();
  for (const Json& refused : {Json("   "), Json(""), Json(std::string(65, 'A')), Json(12345678), Json(nullptr)}) {
    viewer_submit_code(cores->core(kViewer), label, refused, Json(false));
    EXPECT_TRUE(cores->settle());
  }
  EXPECT_TRUE(page_kinds(label, "auth-result").empty());
  EXPECT_EQ(viewer_state(label), OutgoingState::challenged);
  submit(label, " abcd 2345 ");
  auto results = page_kinds(label, "auth-result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["ok"], true);
  EXPECT_EQ(viewer_state(label), OutgoingState::active);
}

}  // namespace
}  // namespace molvex_core::testing
