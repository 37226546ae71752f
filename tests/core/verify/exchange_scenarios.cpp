// The whole exchange between two cores: verification, then offer, answer, candidates, hang-up.
#include "core/auth/fingerprint_mac.hpp"
#include "core/host_callbacks.hpp"
#include "core/base/text.hpp"
#include "core/shell_commands.hpp"
#include "tests/core/verify/verify_scenarios.hpp"

namespace molvex_core::testing {
namespace {

Json ice(const std::string& candidate) {
  return Json{{"kind", "ice"}, {"candidate", {{"candidate", candidate}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}};
}

TEST_P(VerifyScenario, CodeKeyConfirmationAndRelayBothWays) {
  start();
  const std::string label = connect();
  const std::string conn = host_conn_id();
  ASSERT_FALSE(conn.empty());
  EXPECT_EQ(conn, viewer_conn_id(label));

  auto challenges = page_kinds(label, "challenge");
  ASSERT_EQ(challenges.size(), 1u);
  EXPECT_EQ(challenges[0]["hostName"], "书房电脑");
  EXPECT_EQ(challenges[0]["hostPlatform"], "linux");
  EXPECT_EQ(challenges[0]["autoAuth"], false);

  submit(label, "  abcd 2345 ");  // typed loosely: blanks and case do not matter for the code
  EXPECT_EQ(page_kinds(label, "auth-result"),
            (std::vector<Json>{{{"kind", "auth-result"}, {"ok", true}, {"pwSaved", false}, {"autoAuth", false}}}));
  auto starts = host_events<ui::HostStart>();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].conn_id, conn);
  EXPECT_EQ(starts[0].peer_id, cores->device_id(kViewer));
  EXPECT_EQ(starts[0].peer_platform, "win");
  bool session_active = false;
  for (const auto& m : server_got(kHost)) session_active |= m == Json{{"type", "session-active"}, {"connId", conn}};
  EXPECT_TRUE(session_active);

  // The host session's offer gets its MAC on the way out; the page sees it without.
  host_send_signal(cores->core(kHost), conn, Json{{"kind", "offer"}, {"sdp", test_sdp()}});
  ASSERT_TRUE(cores->settle());
  auto offers = signals_of(kHost, "offer");
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0]["fmac"].get<std::string>().size(), 64u);
  EXPECT_EQ(page_kinds(label, "offer"), (std::vector<Json>{{{"kind", "offer"}, {"sdp", test_sdp()}}}));

  // The page's answer gets its MAC; the host session receives it without.
  session_send_signal(cores->core(kViewer), label, Json{{"kind", "answer"}, {"sdp", test_sdp(0x11)}});
  ASSERT_TRUE(cores->settle());
  auto answers = signals_of(kViewer, "answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].contains("fmac"));
  auto host_signals = host_events<ui::HostSignal>();
  ASSERT_EQ(host_signals.size(), 1u);
  EXPECT_EQ(host_signals[0].message, (Json{{"kind", "answer"}, {"sdp", test_sdp(0x11)}}));

  // Candidates pass unchanged both ways, hang-ups to the host.
  host_send_signal(cores->core(kHost), conn, ice("candidate:1 host"));
  session_send_signal(cores->core(kViewer), label, ice("candidate:2 viewer"));
  ASSERT_TRUE(cores->settle());
  EXPECT_EQ(page_kinds(label, "ice"), (std::vector<Json>{ice("candidate:1 host")}));
  session_send_signal(cores->core(kViewer), label, Json{{"kind", "hangup"}, {"reason", "viewer-closed"}});
  host_send_signal(cores->core(kHost), conn, Json{{"kind", "hangup"}, {"reason", "host-closed"}});
  ASSERT_TRUE(cores->settle());
  host_signals = host_events<ui::HostSignal>();
  ASSERT_EQ(host_signals.size(), 3u);
  EXPECT_EQ(host_signals[1].message, ice("candidate:2 viewer"));
  EXPECT_EQ(host_signals[2].message, (Json{{"kind", "hangup"}, {"reason", "viewer-closed"}}));
  EXPECT_TRUE(page_kinds(label, "hangup").empty());  // the page does not act on one: it is not handed over

  // Closing the window ends both sides; the host session is stopped.
  EXPECT_EQ(cmd_viewer_close(cores->core(kViewer), label, Json("user")), "设备 " + format_device_id(cores->device_id(kHost)) + "（书房电脑）");
  ASSERT_TRUE(cores->settle());
  EXPECT_EQ(incoming_count(), 0u);
  auto stops = host_events<ui::HostStop>();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].conn_id, conn);
  EXPECT_EQ(page_kinds(label, "bye").size(), 0u);  // the closing page is not told
}

// The host session's own reports: connected puts it on the overlay list, its end reaches the viewer.
TEST_P(VerifyScenario, HostSessionReportsReachTheListAndTheViewer) {
  start();
  const std::string label = establish();
  const std::string conn = host_conn_id();
  host_on_connected(cores->core(kHost), "unknown-conn");
  host_on_connected(cores->core(kHost), conn);
  ASSERT_TRUE(cores->settle());
  auto lists = host_events<ui::HostSessions>();
  ASSERT_FALSE(lists.empty());
  ASSERT_EQ(lists.back().list.size(), 1u);
  EXPECT_EQ(lists.back().list[0]["peerId"], cores->device_id(kViewer));
  EXPECT_EQ(lists.back().list[0]["peerName"], "笔记本");

  host_on_end(cores->core(kHost), conn, "");
  host_on_end(cores->core(kHost), conn, "again");  // no longer known: ignored
  ASSERT_TRUE(cores->settle());
  EXPECT_EQ(page_kinds(label, "bye"), (std::vector<Json>{{{"kind", "bye"}, {"reason", "host-closed"}}}));
  EXPECT_EQ(host_events<ui::HostStop>().size(), 1u);
  EXPECT_TRUE(host_events<ui::HostSessions>().back().list.empty());
}

// Native playback: the verified offer goes to the native viewer; candidates that arrive before it
// is ready are held and replayed to whoever ends up playing.
TEST_P(VerifyScenario, NativeSwitchReplaysHeldCandidates) {
  for (bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "native start succeeded" : "native start failed");
    fresh();
    start();
    set_native_viewer_enabled(cores->core(kViewer), true);
    const std::string label = establish();
    const std::string conn = host_conn_id();
    host_send_signal(cores->core(kHost), conn, Json{{"kind", "offer"}, {"sdp", test_sdp()}});
    host_send_signal(cores->core(kHost), conn, ice("candidate:a"));
    host_send_signal(cores->core(kHost), conn, ice("candidate:b"));
    ASSERT_TRUE(cores->settle());
    auto native_offers = viewer_events<ui::NativeOffer>();
    ASSERT_EQ(native_offers.size(), 1u);
    EXPECT_EQ(native_offers[0].sdp, test_sdp());
    EXPECT_EQ(native_offers[0].label, label);
    EXPECT_TRUE(page_kinds(label, "offer").empty());
    EXPECT_TRUE(page_kinds(label, "ice").empty());

    native_viewer_switch(cores->core(kViewer), label, conn, ok, ok ? "" : "no decoder");
    ASSERT_TRUE(cores->settle());
    auto native_signals = viewer_events<ui::NativeSignal>();
    if (ok) {
      EXPECT_EQ(page_kinds(label, "offer"), (std::vector<Json>{{{"kind", "offer"}, {"native", true}}}));
      ASSERT_EQ(native_signals.size(), 2u);
      EXPECT_EQ(native_signals[0].message, ice("candidate:a"));
      EXPECT_EQ(native_signals[1].message, ice("candidate:b"));
      EXPECT_TRUE(page_kinds(label, "ice").empty());
      // The page's own answer is dropped while the native viewer plays; the native one goes out.
      session_send_signal(cores->core(kViewer), label, Json{{"kind", "answer"}, {"sdp", test_sdp(1)}});
      native_host_send_signal(cores->core(kViewer), label, "another-conn", Json{{"kind", "answer"}, {"sdp", test_sdp(2)}});
      native_host_send_signal(cores->core(kViewer), label, conn, Json{{"kind", "answer"}, {"sdp", test_sdp(3)}});
      ASSERT_TRUE(cores->settle());
      auto host_signals = host_events<ui::HostSignal>();
      ASSERT_EQ(host_signals.size(), 1u);
      EXPECT_EQ(host_signals[0].message["sdp"], test_sdp(3));
    } else {
      EXPECT_TRUE(native_signals.empty());
      auto messages = page(label);
      ASSERT_GE(messages.size(), 3u);
      const std::size_t n = messages.size();
      EXPECT_EQ(messages[n - 3], (Json{{"kind", "offer"}, {"sdp", test_sdp()}}));
      EXPECT_EQ(messages[n - 2], ice("candidate:a"));
      EXPECT_EQ(messages[n - 1], ice("candidate:b"));
    }
  }
}

// The page learns with the code's acceptance whether the native viewer will play, so it can get
// ready for it before the host's offer comes.
TEST_P(VerifyScenario, AcceptanceTellsThePageOfNativePlayback) {
  for (bool native : {false, true}) {
    SCOPED_TRACE(native ? "native viewer" : "page playback");
    fresh();
    start();
    set_native_viewer_enabled(cores->core(kViewer), native);
    const std::string label = establish();
    auto results = page_kinds(label, "auth-result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].value("ok", false), true);
    EXPECT_EQ(results[0].value("native", false), native);
  }
}

// A description whose fingerprint MAC fails ends both sides as "insecure".
TEST_P(VerifyScenario, TamperedFingerprintEndsBothSidesInsecure) {
  for (const bool tamper_offer : {true, false}) {
    SCOPED_TRACE(tamper_offer ? "offer" : "answer");
    fresh();
    start();
    const std::string label = establish();
    const std::string conn = host_conn_id();
    const std::string host_id = cores->device_id(kHost), viewer_id = cores->device_id(kViewer);
    if (tamper_offer) {
      // A relay that swaps the certificate but keeps the host's MAC.
      host_send_signal(cores->core(kHost), conn, Json{{"kind", "offer"}, {"sdp", test_sdp()}});
      ASSERT_TRUE(cores->settle());
      const std::string fmac = signals_of(kHost, "offer").at(0)["fmac"];
      transport->server_push(kViewer, Json{{"type", "signal"}, {"connId", conn}, {"from", host_id},
                                           {"data", {{"kind", "offer"}, {"sdp", test_sdp(0x42)}, {"fmac", fmac}}}});
    } else {
      host_send_signal(cores->core(kHost), conn, Json{{"kind", "offer"}, {"sdp", test_sdp()}});
      ASSERT_TRUE(cores->settle());
      transport->server_push(kHost, Json{{"type", "signal"}, {"connId", conn}, {"from", viewer_id},
                                         {"data", {{"kind", "answer"}, {"sdp", test_sdp(0x42)}, {"fmac", std::string(64, '0')}}}});
    }
    ASSERT_TRUE(cores->settle());
    EXPECT_EQ(viewer_state(label), OutgoingState::ended);
    EXPECT_EQ(page_kinds(label, "bye"), (std::vector<Json>{{{"kind", "bye"}, {"reason", "insecure"}}}));
    EXPECT_EQ(incoming_count(), 0u);
    EXPECT_EQ(host_events<ui::HostStop>().size(), 1u);
    EXPECT_TRUE(host_events<ui::HostSignal>().empty());
  }
}

// The MAC compares bytes, not spelling: upper-case hexadecimal is accepted.
TEST_P(VerifyScenario, UpperCaseOfferMacIsAccepted) {
  start();
  const std::string label = establish();
  const std::string conn = host_conn_id();
  std::string fmac;
  with_state(kViewer, [&](CoreState& s) {
    fmac = *auth::fingerprint_mac(*s.outgoing.back().session_key, "offer", test_sdp());
  });
  for (char& c : fmac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  transport->server_push(kViewer, Json{{"type", "signal"}, {"connId", conn}, {"from", cores->device_id(kHost)},
                                       {"data", {{"kind", "offer"}, {"sdp", test_sdp()}, {"fmac", fmac}}}});
  ASSERT_TRUE(cores->settle());
  EXPECT_EQ(page_kinds(label, "offer").size(), 1u);
  EXPECT_EQ(viewer_state(label), OutgoingState::active);
}

// What a page may send: answer, ice and hangup only, small enough, and an answer only once verified.
TEST_P(VerifyScenario, PageMessagesThatMayNotBeSentAreDropped) {
  start();
  const std::string label = connect();
  const std::size_t before = transport->received(kViewer).size();
  const Json refused[] = {
      Json{{"kind", "answer"}, {"sdp", test_sdp()}},  // not verified yet
      Json{{"kind", "ice"}, {"candidate", nullptr}},    // not verified yet
      Json{{"kind", "challenge"}},
      Json{{"kind", "auth"}, {"xs", Json::object()}, {"tags", Json::object()}},
      Json{{"kind", std::string(33, 'x')}},
      Json{{"kind", 7}},
      Json::array(),
  };
  for (const Json& m : refused) session_send_signal(cores->core(kViewer), label, m);
  ASSERT_TRUE(cores->settle());
  EXPECT_EQ(server_got(kViewer, before), std::vector<Json>{});

  submit(label, kTempCode);
  const std::size_t after_auth = transport->received(kViewer).size();
  session_send_signal(cores->core(kViewer), label, Json{{"kind", "answer"}, {"sdp", "v=0\r\n"}});  // no fingerprint
  session_send_signal(cores->core(kViewer), label, Json{{"kind", "ice"}, {"pad", std::string(61440, 'a')}});
  ASSERT_TRUE(cores->settle());
  EXPECT_EQ(server_got(kViewer, after_auth), std::vector<Json>{});
  EXPECT_TRUE(host_events<ui::HostSignal>().empty());
}

// A hang-up before the host accepted ends the request with the viewer's reason.
TEST_P(VerifyScenario, HangupBeforeAcceptanceEndsTheRequest) {
  start();
  const std::string label = connect();
  session_send_signal(cores->core(kViewer), label, Json{{"kind", "hangup"}, {"reason", "user-cancel"}});
  ASSERT_TRUE(cores->settle());
  EXPECT_EQ(incoming_count(), 0u);
  EXPECT_EQ(page_kinds(label, "bye"), (std::vector<Json>{{{"kind", "bye"}, {"reason", "user-cancel"}}}));
  EXPECT_TRUE(host_events<ui::HostStart>().empty());
}

}  // namespace
}  // namespace molvex_core::testing
