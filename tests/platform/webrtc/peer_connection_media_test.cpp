#include "platform/webrtc/peer_connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/webrtc/rtp/rtcp_packet.hpp"
#include "platform/webrtc/testing/loopback_pair.hpp"
#include "tests/platform/webrtc/peer_test_helpers.hpp"

namespace molvex_platform::webrtc {
namespace {

using namespace std::chrono_literals;
using namespace testing;

TEST(PeerConnection, KeyFrameRequestsReachTheSenderAndReportsGiveRoundTripTime) {
  auto host_config = loopback_config();
  host_config.media.receive_video = false;  // the host only sends, as in a session
  PeerPair pair(host_config, loopback_config());
  auto host_track = add_track(*pair.a, kHostSsrc);
  ASSERT_EQ(pair.negotiate(), "");
  ASSERT_TRUE(pair.b_events.wait([&] { return pair.b_events.saw(PeerConnectionState::connected); }));
  ASSERT_TRUE(pair.a_events.wait([&] { return pair.a_events.saw(PeerConnectionState::connected); }));
  EXPECT_FALSE(pair.a_events.track);

  // A receiver report beside a PLI reaches the sender as the PLI alone; a batch of only reports
  // and NACKs reaches it not at all; a FIR does.
  const rtp::ReceiverReport rr{kViewerSsrc, {}};
  ASSERT_FALSE(pair.b->write_rtcp(rtcp({rr, rtp::Pli{kViewerSsrc, kHostSsrc}})).has_value());
  ASSERT_FALSE(pair.b->write_rtcp(rtcp({rr, rtp::GenericNack{kViewerSsrc, kHostSsrc, {5, 6}}})).has_value());
  ASSERT_FALSE(pair.b->write_rtcp(rtcp({rr, rtp::Fir{kViewerSsrc, {{kHostSsrc, 1}}}})).has_value());
  auto first = host_track->read_rtcp(2s);
  ASSERT_TRUE(std::holds_alternative<rtp::RtcpBatch>(first));
  ASSERT_EQ(std::get<rtp::RtcpBatch>(first).size(), 1u);
  EXPECT_TRUE(std::holds_alternative<rtp::Pli>(std::get<rtp::RtcpBatch>(first)[0]));
  auto second = host_track->read_rtcp(2s);
  ASSERT_TRUE(std::holds_alternative<rtp::RtcpBatch>(second));
  ASSERT_EQ(std::get<rtp::RtcpBatch>(second).size(), 1u);
  EXPECT_TRUE(std::holds_alternative<rtp::Fir>(std::get<rtp::RtcpBatch>(second)[0]));

  // Sender reports go out every second and the viewer's receiver reports echo them: the host's
  // remote-inbound entry appears with a round-trip time, and the viewer counts what it got.
  std::optional<nlohmann::ordered_json> remote_inbound;
  for (int i = 0; i < 300 && !(remote_inbound && remote_inbound->contains("roundTripTime")); ++i) {  // <= 6 s
    host_track->write_rtp(rtp_packet(kHostSsrc, static_cast<std::uint16_t>(i * 2), 3000u * i, true, {1, 2}));
    std::this_thread::sleep_for(20ms);
    remote_inbound = stats_entry(*pair.a, "remote-inbound-rtp");
  }
  ASSERT_TRUE(remote_inbound);
  ASSERT_TRUE(remote_inbound->contains("roundTripTime"));
  EXPECT_GE((*remote_inbound)["roundTripTime"].get<double>(), 0.0);
  EXPECT_LT((*remote_inbound)["roundTripTime"].get<double>(), 1.0);
  // Every other sequence number was skipped: the receiver reports about half as lost.
  EXPECT_GT((*remote_inbound)["packetsLost"].get<int>(), 10);
  auto inbound = stats_entry(*pair.b, "inbound-rtp");
  ASSERT_TRUE(inbound);
  EXPECT_GT((*inbound)["packetsLost"].get<int>(), 10);
  EXPECT_EQ((*inbound)["ssrc"], kHostSsrc);
}

TEST(PeerConnection, LostPacketsComeBackWhenTheReceiverNacksThem) {
  // The viewer's hook loses the first copy of sequence numbers 5 and 6 of the host's video.
  std::mutex lost_mutex;
  std::set<std::uint16_t> lost_once;
  auto viewer_hook = [&](PacketDirection d, std::span<const std::uint8_t> b) {
    if (d != PacketDirection::receive || b.size() < 12 || b[0] < 128 || b[1] >= 192) return PacketVerdict{};
    auto seq = static_cast<std::uint16_t>(b[2] << 8 | b[3]);
    std::lock_guard lock(lost_mutex);
    bool drop = (seq == 5 || seq == 6) && lost_once.insert(seq).second;
    return PacketVerdict{.drop = drop};
  };
  auto host_config = loopback_config();
  host_config.media.receive_video = false;
  PeerPair pair(host_config, loopback_config(viewer_hook));
  auto host_track = add_track(*pair.a, kHostSsrc);
  ASSERT_EQ(pair.negotiate(), "");
  ASSERT_TRUE(pair.b_events.wait([&] { return pair.b_events.saw(PeerConnectionState::connected); }));
  ASSERT_TRUE(pair.a_events.wait([&] { return pair.a_events.saw(PeerConnectionState::connected); }));

  for (std::uint16_t seq = 0; seq < 10; ++seq) {
    ASSERT_FALSE(host_track->write_rtp(rtp_packet(kHostSsrc, seq, seq * 90u, false, {0xAB, 0xCD})).has_value());
  }
  std::set<std::uint16_t> got;
  for (int i = 0; i < 20 && got.size() < 8; ++i) {
    if (auto r = pair.b_events.track->read_rtp(50ms); std::holds_alternative<RtpPacketIn>(r)) {
      got.insert(std::get<RtpPacketIn>(r).seq);
    }
  }
  ASSERT_EQ(got.size(), 8u);
  EXPECT_FALSE(got.count(5) || got.count(6));
  // The viewer asks again with a generic NACK; the host resends from its history, unchanged.
  ASSERT_FALSE(pair.b->write_rtcp(rtcp({rtp::GenericNack{kViewerSsrc, kHostSsrc, {5, 6}}})).has_value());
  std::vector<RtpPacketIn> resent;
  for (int i = 0; i < 40 && resent.size() < 2; ++i) {
    if (auto r = pair.b_events.track->read_rtp(50ms); std::holds_alternative<RtpPacketIn>(r)) {
      resent.push_back(std::get<RtpPacketIn>(r));
    }
  }
  ASSERT_EQ(resent.size(), 2u);
  EXPECT_EQ(resent[0].seq, 5);
  EXPECT_EQ(resent[1].seq, 6);
  EXPECT_EQ(resent[1].ssrc, kHostSsrc);
  EXPECT_EQ(resent[1].timestamp, 6 * 90u);
  EXPECT_EQ(resent[1].payload, (std::vector<std::uint8_t>{0xAB, 0xCD}));
  // A packet with someone else's SSRC is refused rather than sent unprotected by the history.
  EXPECT_TRUE(host_track->write_rtp(rtp_packet(kHostSsrc + 1, 11, 0, false, {1})).has_value());
}

TEST(PeerConnection, FlexfecRebuildsALostPacketWithoutAnyResend) {
  constexpr std::uint32_t kFecSsrc = 0x0FEC0FEC;
  // The host loses its first copy of media packet 3 on the way out; nobody NACKs.
  std::atomic<bool> lost{false};
  auto host_hook = [&](PacketDirection d, std::span<const std::uint8_t> b) {
    bool media = b.size() >= 12 && b[0] >= 128 && (b[1] & 0x7F) == 102;
    bool seq3 = media && b[2] == 0 && b[3] == 3;
    return PacketVerdict{.drop = d == PacketDirection::send && seq3 && !lost.exchange(true)};
  };
  auto host_config = loopback_config(host_hook);
  host_config.media.receive_video = false;
  host_config.media.video_features.flexfec = sdp::FecParams{5, 2};
  auto viewer_config = loopback_config();
  viewer_config.media.video_features.flexfec = sdp::FecParams{};  // a FEC receiver exists
  PeerPair pair(host_config, viewer_config);
  auto track = std::get<std::shared_ptr<LocalVideoTrack>>(
      pair.a->add_video_track({kHostSsrc, kFecSsrc, "cname", "molvex-stream", "screen-track"}));
  ASSERT_EQ(pair.negotiate(), "");
  ASSERT_NE(pair.a->local_description()->sdp.find("flexfec-03/90000"), std::string::npos);
  ASSERT_NE(pair.b->local_description()->sdp.find("flexfec-03/90000"), std::string::npos);
  ASSERT_TRUE(pair.b_events.wait([&] { return pair.b_events.saw(PeerConnectionState::connected); }));
  ASSERT_TRUE(pair.a_events.wait([&] { return pair.a_events.saw(PeerConnectionState::connected); }));

  for (std::uint16_t seq = 0; seq < 10; ++seq) {
    ASSERT_FALSE(track->write_rtp(rtp_packet(kHostSsrc, seq, 90u * seq, seq % 5 == 4, {0x11, 0x22, 0x33, static_cast<std::uint8_t>(seq)})).has_value());
  }
  std::map<std::uint16_t, RtpPacketIn> got;
  for (int i = 0; i < 40 && got.size() < 10; ++i) {
    if (auto r = pair.b_events.track->read_rtp(50ms); std::holds_alternative<RtpPacketIn>(r)) {
      auto p = std::get<RtpPacketIn>(r);
      EXPECT_EQ(p.ssrc, kHostSsrc);  // repair packets never reach the track
      got.emplace(p.seq, std::move(p));
    }
  }
  ASSERT_TRUE(lost.load());
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[3].payload, (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 3}));
  EXPECT_EQ(got[3].timestamp, 270u);
  for (auto& e : pair.a->get_stats().entries) {
    if (e["type"] == "outbound-rtp") EXPECT_EQ(e["ssrc"], kHostSsrc);  // FEC is not a media stream
  }
}

}  // namespace
}  // namespace molvex_platform::webrtc
