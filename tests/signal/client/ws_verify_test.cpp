// Some of the two-core verification scenarios over the local signalling server and the real
// signalling connection tasks, instead of the in-process relay.
#include <chrono>

#include "core/auth/fingerprint_mac.hpp"
#include "core/host_callbacks.hpp"
#include "core/sessions.hpp"
#include "core/shell_commands.hpp"
#include "platform/webrtc/sdp/sdp_parser.hpp"
#include "tests/core/log_capture.hpp"
#include "tests/core/verify/verify_scenarios.hpp"
#include "tests/signal/client/ws_relay_transport.hpp"

namespace molvex_core::testing {

INSTANTIATE_TEST_SUITE_P(WebSocket, VerifyScenario,
                         ::testing::Values(TransportFactory{"LocalServer",
                                                            [] { return std::make_unique<molvex_signal::testing::WsRelayTransport>(); }}),
                         VerifyScenario::name_of);

// The server itself turned hostile, during a running session.
class HostileServer : public VerifyScenario {};

INSTANTIATE_TEST_SUITE_P(WebSocket, HostileServer,
                         ::testing::Values(TransportFactory{"LocalServer",
                                                            [] { return std::make_unique<molvex_signal::testing::WsRelayTransport>(); }}),
                         VerifyScenario::name_of);

Json ice_message(const std::string& candidate) { return Json{{"kind", "ice"}, {"candidate", candidate}}; }

TEST_P(HostileServer, APaddedOfferAndDeepFramesAreDroppedAndBothEndsKeepServing) {
  molvex_test::LogCapture log;
  start();
  const std::string label = establish();
  const std::string conn = host_conn_id();
  ASSERT_FALSE(conn.empty());
  auto& server = dynamic_cast<molvex_signal::testing::WsRelayTransport&>(*transport);

  // 130 KB frames nesting 65 000 levels, to each end.
  const std::string deep = R"({"type":"signal","connId":")" + conn + R"(","data":{"kind":"ice","candidate":)" +
                           std::string(65000, '[') + std::string(65000, ']') + "}}";
  server.server_push_text(kViewer, deep);
  server.server_push_text(kHost, deep);

  // An offer padded to about 127 KiB (all the frame limit of 128 KiB leaves) with 43 000 formats:
  // the fingerprint MAC does not cover those lines, so a server can pad a real offer and keep its
  // MAC valid.
  std::string padded = test_sdp();
  padded.replace(padded.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel"),
                 std::string_view("m=application 9 UDP/DTLS/SCTP webrtc-datachannel").size(),
                 "m=video 9 UDP/TLS/RTP/SAVPF");
  std::string formats;
  while (padded.size() + formats.size() < 130000) formats += " 96";
  padded.insert(padded.size() - 2, formats);
  std::optional<std::string> fmac;
  with_state(kViewer, [&](CoreState& s) {
    ASSERT_EQ(s.outgoing.size(), 1u);
    ASSERT_TRUE(s.outgoing[0].session_key);
    fmac = auth::fingerprint_mac(*s.outgoing[0].session_key, "offer", padded);
  });
  ASSERT_TRUE(fmac);
  server.server_push_text(kViewer, Json{{"type", "signal"}, {"connId", conn}, {"from", cores->device_id(kHost)},
                                        {"data", {{"kind", "offer"}, {"sdp", padded}, {"fmac", *fmac}}}}.dump());
  ASSERT_TRUE(cores->settle());

  // The offer reaches the page, whose reader refuses it at once with a clear error.
  auto offers = page_kinds(label, "offer");
  ASSERT_EQ(offers.size(), 1u);
  const auto started = std::chrono::steady_clock::now();
  auto parsed = molvex_platform::webrtc::sdp::parse_sdp(offers[0]["sdp"].get<std::string>());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_TRUE(std::holds_alternative<molvex_platform::webrtc::sdp::SdpError>(parsed));
  EXPECT_FALSE(std::get<molvex_platform::webrtc::sdp::SdpError>(parsed).text.empty());

  // Nothing deep reached either side, and the session still carries messages both ways.
  EXPECT_TRUE(page_kinds(label, "ice").empty());
  EXPECT_TRUE(host_events<ui::HostSignal>().empty());
  EXPECT_EQ(viewer_state(label), OutgoingState::active);
  EXPECT_EQ(incoming_count(), 1u);
  host_send_signal(cores->core(kHost), conn, ice_message("candidate:1 host"));
  session_send_signal(cores->core(kViewer), label, ice_message("candidate:2 viewer"));
  ASSERT_TRUE(cores->settle());
  EXPECT_EQ(page_kinds(label, "ice"), (std::vector<Json>{ice_message("candidate:1 host")}));
  auto host_signals = host_events<ui::HostSignal>();
  ASSERT_EQ(host_signals.size(), 1u);
  EXPECT_EQ(host_signals[0].message, ice_message("candidate:2 viewer"));
}

}  // namespace molvex_core::testing
