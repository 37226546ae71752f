// Two peers that may only talk through a TURN relay (coturn on loopback, started by tests/tools/with-turn).
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/webrtc/peer_connection.hpp"
#include "platform/webrtc/testing/loopback_pair.hpp"

namespace molvex_platform::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::loopback_config;
using testing::PeerPair;
using testing::rtp_packet;

TEST(TurnRelay, ConnectsThroughTheRelayOnlyAndClosesInBoundedTime) {
  const char* url = std::getenv("MOLVEX_TEST_TURN_URL");
  if (url == nullptr) GTEST_SKIP() << "run under tests/tools/with-turn";
  auto relayed = [&] {
    auto config = loopback_config();
    config.ice_servers = {{{url}, std::getenv("MOLVEX_TEST_TURN_USER"), std::getenv("MOLVEX_TEST_TURN_PASS")}};
    config.force_relay = true;
    return config;
  };
  PeerPair pair(relayed(), relayed());
  auto track = std::get<std::shared_ptr<LocalVideoTrack>>(pair.a->add_video_track({0x5150, 0, "c", "s", "t"}));
  ASSERT_EQ(pair.negotiate(), "");
  ASSERT_TRUE(pair.a_events.wait([&] { return pair.a_events.saw(PeerConnectionState::connected); }, 20s));
  ASSERT_TRUE(pair.b_events.wait([&] { return pair.b_events.saw(PeerConnectionState::connected); }, 20s));
  {
    std::lock_guard lock(pair.a_events.mutex);
    for (const auto& c : pair.a_events.candidates) EXPECT_NE(c.find("typ relay"), std::string::npos) << c;
  }
  int got = 0;
  for (int seq = 0; seq < 200 && got < 10; ++seq) {
    track->write_rtp(rtp_packet(0x5150, static_cast<std::uint16_t>(seq), seq * 3000u, true, {1, 2, 3}));
    if (std::holds_alternative<RtpPacketIn>(pair.b_events.track->read_rtp(20ms))) ++got;
  }
  EXPECT_EQ(got, 10);
  for (auto& e : pair.b->get_stats().entries) {
    if (e["type"] == "local-candidate") {
      EXPECT_EQ(e["candidateType"], "relay");
      EXPECT_EQ(e["relayProtocol"], "udp");
    }
  }
  // Closing releases the allocation (a round trip to the server) within the bound.
  auto start = std::chrono::steady_clock::now();
  pair.a->close();
  pair.b->close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

}  // namespace
}  // namespace molvex_platform::webrtc
