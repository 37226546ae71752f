#include "platform/webrtc/peer_connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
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
    if (e["type"] == "outbound-rtp") {
      EXPECT_EQ(e["ssrc"], kHostSsrc);  // FEC is not a media stream
    }
  }
}

// Seeded loss of one in ten RTP packets the host sends on its media or FEC SSRC, media and repair
// alike, resends too; remembers which media packets were lost. The test reads it under `mutex`.
struct TenPercentLoss {
  static constexpr std::uint32_t kFecSsrc = 0x0FEC0FEC;
  explicit TenPercentLoss(unsigned seed) : random(seed) {}

  PacketHook hook() {
    return [this](PacketDirection d, std::span<const std::uint8_t> b) {
      if (d != PacketDirection::send || b.size() < 12 || b[0] < 128 || b[1] >= 200) return PacketVerdict{};  // RTP only
      const std::uint32_t ssrc = std::uint32_t(b[8]) << 24 | std::uint32_t(b[9]) << 16 | std::uint32_t(b[10]) << 8 | b[11];
      if (ssrc != kHostSsrc && ssrc != kFecSsrc) return PacketVerdict{};
      const auto seq = static_cast<std::uint16_t>(b[2] << 8 | b[3]);
      std::lock_guard lock(mutex);
      if (ssrc == kHostSsrc && watched == seq) ++watched_sends;
      if (!on || random() % 10 != 0) return PacketVerdict{};
      if (ssrc == kHostSsrc) dropped_media.insert(seq);
      else ++dropped_repair;
      return PacketVerdict{.drop = true};
    };
  }

  std::mutex mutex;
  std::mt19937 random;
  std::set<std::uint16_t> dropped_media;
  int dropped_repair = 0;
  bool on = true;
  std::optional<std::uint16_t> watched;  // its sends are counted
  int watched_sends = 0;
};

TEST(PeerConnection, FlexfecRebuildsMostOfTenPercentLossWithoutNack) {
  constexpr std::uint32_t kFecSsrc = TenPercentLoss::kFecSsrc;
  constexpr std::uint16_t kPackets = 300;
  // No NACK is negotiated, so every lost media packet that reaches the track was rebuilt from FEC.
  TenPercentLoss loss(7);
  auto host_config = loopback_config(loss.hook());
  host_config.media.receive_video = false;
  host_config.media.video_features.flexfec = sdp::FecParams{5, 2};
  host_config.media.video_features.nack = false;
  auto viewer_config = loopback_config();
  viewer_config.media.video_features.flexfec = sdp::FecParams{};
  viewer_config.media.video_features.nack = false;
  PeerPair pair(host_config, viewer_config);
  auto track = std::get<std::shared_ptr<LocalVideoTrack>>(
      pair.a->add_video_track({kHostSsrc, kFecSsrc, "cname", "molvex-stream", "screen-track"}));
  ASSERT_EQ(pair.negotiate(), "");
  ASSERT_EQ(pair.b->local_description()->sdp.find(" nack\r\n"), std::string::npos) << pair.b->local_description()->sdp;
  ASSERT_TRUE(pair.b_events.wait([&] { return pair.b_events.saw(PeerConnectionState::connected); }));
  ASSERT_TRUE(pair.a_events.wait([&] { return pair.a_events.saw(PeerConnectionState::connected); }));

  // Written a few frames at a time, each batch read before the next is written: the only loss is
  // the injected one, never a socket buffer overflowing on a loaded machine.
  std::map<std::uint16_t, RtpPacketIn> got;
  auto batch_arrived = [&](std::uint16_t from, std::uint16_t to) {
    std::lock_guard lock(loss.mutex);
    for (std::uint16_t s = from; s <= to; ++s)
      if (!loss.dropped_media.count(s) && !got.count(s)) return false;
    return true;
  };
  constexpr std::uint16_t kBatch = 25;
  for (std::uint16_t seq = 0; seq < kPackets; ++seq) {
    std::vector<std::uint8_t> payload(200 + seq % 7 * 150, static_cast<std::uint8_t>(seq));
    ASSERT_FALSE(track->write_rtp(rtp_packet(kHostSsrc, seq, 3000u * (seq / 5), seq % 5 == 4, payload)).has_value());
    if (seq % kBatch != kBatch - 1) continue;
    for (int i = 0; i < 200 && !batch_arrived(seq + 1 - kBatch, seq); ++i) {  // at most 4 s a batch
      if (auto r = pair.b_events.track->read_rtp(20ms); std::holds_alternative<RtpPacketIn>(r)) {
        auto p = std::get<RtpPacketIn>(r);
        got.emplace(p.seq, std::move(p));
      }
    }
  }
  // Some packets stay lost, so stop once nothing has come for half a second.
  for (int i = 0, idle = 0; i < 1000 && got.size() < kPackets && idle < 10; ++i) {
    if (auto r = pair.b_events.track->read_rtp(50ms); std::holds_alternative<RtpPacketIn>(r)) {
      auto p = std::get<RtpPacketIn>(r);
      got.emplace(p.seq, std::move(p));
      idle = 0;
    } else if (!got.empty()) {
      ++idle;
    }
  }
  std::lock_guard lock(loss.mutex);
  auto& dropped_media = loss.dropped_media;
  const int dropped_repair = loss.dropped_repair;
  // About one packet in ten is lost, repairs among them. A group that loses two packets of one
  // class, or a packet and its repair, cannot be rebuilt: without NACK those stay missing, so FEC
  // alone keeps the stream whole only mostly; NACK covers the rest when negotiated.
  EXPECT_GE(dropped_media.size(), 15u);
  EXPECT_GT(dropped_repair, 0);
  std::size_t rebuilt = 0;
  for (std::uint16_t seq = 0; seq < kPackets; ++seq) {
    auto it = got.find(seq);
    if (!dropped_media.count(seq)) {
      EXPECT_NE(it, got.end()) << "sent packet " << seq << " missing";
      continue;
    }
    if (it == got.end()) continue;
    ++rebuilt;
    EXPECT_EQ(it->second.payload, std::vector<std::uint8_t>(200 + seq % 7 * 150, static_cast<std::uint8_t>(seq))) << seq;
    EXPECT_EQ(it->second.timestamp, 3000u * (seq / 5)) << seq;
    EXPECT_EQ(it->second.marker, seq % 5 == 4) << seq;
  }
  std::printf("lost %zu media and %d repair packets, rebuilt %zu\n", dropped_media.size(), dropped_repair, rebuilt);
  EXPECT_GE(rebuilt * 3, dropped_media.size() * 2);
}

TEST(PeerConnection, FlexfecRebuildsLossBeforeAnyNackAndNackTheRestKeepingTheStreamWhole) {
  constexpr std::uint32_t kFecSsrc = TenPercentLoss::kFecSsrc;
  constexpr std::uint16_t kPackets = 500;
  // The viewer acts as a jitter buffer would: it NACKs a gap only once it has stayed open for
  // 30 ms, so a packet FEC rebuilds from its group's repairs is never asked for.
  TenPercentLoss loss(11);
  auto host_config = loopback_config(loss.hook());
  host_config.media.receive_video = false;
  host_config.media.video_features.flexfec = sdp::FecParams{5, 2};
  auto viewer_config = loopback_config();
  viewer_config.media.video_features.flexfec = sdp::FecParams{};
  PeerPair pair(host_config, viewer_config);
  auto track = std::get<std::shared_ptr<LocalVideoTrack>>(
      pair.a->add_video_track({kHostSsrc, kFecSsrc, "cname", "molvex-stream", "screen-track"}));
  ASSERT_EQ(pair.negotiate(), "");
  ASSERT_NE(pair.b->local_description()->sdp.find(" nack\r\n"), std::string::npos);
  ASSERT_TRUE(pair.b_events.wait([&] { return pair.b_events.saw(PeerConnectionState::connected); }));
  ASSERT_TRUE(pair.a_events.wait([&] { return pair.a_events.saw(PeerConnectionState::connected); }));

  auto payload_of = [](std::uint16_t seq) { return std::vector<std::uint8_t>(300 + seq % 11 * 90, static_cast<std::uint8_t>(seq * 3)); };
  std::atomic<bool> sent_all{false};
  std::thread sender([&] {
    for (std::uint16_t seq = 0; seq < kPackets; ++seq) {
      track->write_rtp(rtp_packet(kHostSsrc, seq, 3000u * (seq / 5), seq % 5 == 4, payload_of(seq)));
      if (seq % 5 == 4) std::this_thread::sleep_for(2ms);  // a frame every 2 ms
    }
    sent_all = true;
  });
  using Clock = std::chrono::steady_clock;
  std::map<std::uint16_t, RtpPacketIn> got;
  std::map<std::uint16_t, Clock::time_point> gap_seen, nacked_at;
  std::set<std::uint16_t> ever_nacked;
  int highest = -1;
  const auto deadline = Clock::now() + 20s;
  for (int i = 0; i < 4000 && got.size() < kPackets && Clock::now() < deadline; ++i) {
    if (auto r = pair.b_events.track->read_rtp(5ms); std::holds_alternative<RtpPacketIn>(r)) {
      auto p = std::get<RtpPacketIn>(r);
      highest = std::max<int>(highest, p.seq);
      got.emplace(p.seq, std::move(p));
    }
    const auto now = Clock::now();
    // Once the sender is done the tail counts as a gap too: nothing later will reveal it.
    const int last = sent_all ? kPackets : highest;
    std::vector<std::uint16_t> ask;
    for (int seq = 0; seq < last; ++seq) {
      auto s = static_cast<std::uint16_t>(seq);
      if (got.count(s)) continue;
      auto [it, fresh] = gap_seen.emplace(s, now);
      if (fresh || now - it->second < 30ms) continue;
      if (auto n = nacked_at.find(s); n != nacked_at.end() && now - n->second < 100ms) continue;
      nacked_at[s] = now;
      ever_nacked.insert(s);
      ask.push_back(s);
    }
    if (!ask.empty()) pair.b->write_rtcp(rtcp({rtp::GenericNack{kViewerSsrc, kHostSsrc, ask}}));
  }
  sender.join();

  // Every packet arrives, whole and once, whether it came first time, from FEC or from a resend.
  ASSERT_EQ(got.size(), kPackets);
  for (auto& [seq, p] : got) {
    EXPECT_EQ(p.payload, payload_of(seq)) << seq;
    EXPECT_EQ(p.timestamp, 3000u * (seq / 5)) << seq;
    EXPECT_EQ(p.marker, seq % 5 == 4) << seq;
  }
  std::set<std::uint16_t> dropped;
  {
    std::lock_guard lock(loss.mutex);
    loss.on = false;
    dropped = loss.dropped_media;
  }
  std::vector<std::uint16_t> rebuilt_without_nack;
  for (auto seq : dropped)
    if (!ever_nacked.count(seq)) rebuilt_without_nack.push_back(seq);
  auto inbound = stats_entry(*pair.b, "inbound-rtp");
  ASSERT_TRUE(inbound);
  const auto recovered = (*inbound)["fecPacketsRecovered"].get<std::uint64_t>();
  std::printf("lost %zu media packets: %zu rebuilt by FEC without a NACK, %zu asked for again; FEC recovered %llu\n",
              dropped.size(), rebuilt_without_nack.size(), ever_nacked.size(), static_cast<unsigned long long>(recovered));
  EXPECT_GE(dropped.size(), 25u);
  EXPECT_GE(recovered, rebuilt_without_nack.size());
  EXPECT_GE(rebuilt_without_nack.size() * 2, dropped.size());  // FEC, not NACK, carries most of it
  EXPECT_GT((*inbound)["fecPacketsReceived"].get<std::uint64_t>(), 0u);
  EXPECT_EQ((*inbound)["fecSsrc"], kFecSsrc);

  // A resend of a packet FEC already rebuilt does not reach the reader a second time.
  ASSERT_FALSE(rebuilt_without_nack.empty());
  const std::uint16_t again = rebuilt_without_nack.back();
  {
    std::lock_guard lock(loss.mutex);
    loss.watched = again;
  }
  ASSERT_FALSE(pair.b->write_rtcp(rtcp({rtp::GenericNack{kViewerSsrc, kHostSsrc, {again}}})).has_value());
  for (int i = 0; i < 6; ++i) {  // 300 ms
    if (auto r = pair.b_events.track->read_rtp(50ms); std::holds_alternative<RtpPacketIn>(r)) {
      EXPECT_NE(std::get<RtpPacketIn>(r).seq, again) << "a rebuilt packet was delivered twice";
    }
  }
  std::lock_guard lock(loss.mutex);
  EXPECT_EQ(loss.watched_sends, 1);  // the host did resend it
}

}  // namespace
}  // namespace molvex_platform::webrtc
