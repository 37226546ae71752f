#include "platform/webrtc/peer_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <regex>

#include "platform/webrtc/impl/certificate.hpp"
#include "platform/webrtc/rtp/rtcp_packet.hpp"
#include "platform/webrtc/testing/loopback_pair.hpp"
#include "tests/platform/webrtc/peer_test_helpers.hpp"
#include "tests/platform/webrtc/sdp/chromium_fixtures.hpp"
#include "tests/platform/webrtc/socket_buffer_floor.hpp"

namespace molvex_platform::webrtc {
namespace {

using namespace std::chrono_literals;
using namespace testing;

TEST(PeerConnection, ConnectsOverLoopbackAndCarriesRtpBothWays) {
  PeerPair pair(loopback_config(), loopback_config());
  auto host_track = add_track(*pair.a, kHostSsrc);
  auto viewer_track = add_track(*pair.b, kViewerSsrc);
  // Before the transport is up a write is refused, not queued.
  EXPECT_TRUE(host_track->write_rtp(rtp_packet(kHostSsrc, 1, 1, false, {1})).has_value());

  ASSERT_EQ(pair.negotiate(), "");
  ASSERT_TRUE(pair.a_events.wait([&] { return pair.a_events.saw(PeerConnectionState::connected); }));
  ASSERT_TRUE(pair.b_events.wait([&] { return pair.b_events.saw(PeerConnectionState::connected); }));
  ASSERT_TRUE(pair.a_events.track && pair.b_events.track);

  auto to_viewer = exchange(*host_track, *pair.b_events.track, kHostSsrc, 20);
  ASSERT_EQ(to_viewer.size(), 20u);
  auto to_host = exchange(*viewer_track, *pair.a_events.track, kViewerSsrc, 20);
  ASSERT_EQ(to_host.size(), 20u);
  // The layer neither renumbers nor touches what the application wrote.
  const RtpPacketIn& p = to_viewer.back();
  EXPECT_EQ(p.ssrc, kHostSsrc);
  EXPECT_EQ(p.timestamp, 9000u * p.seq);
  EXPECT_EQ(p.marker, p.seq % 3 == 2);
  EXPECT_EQ(p.payload, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(p.seq), 0xEE, 0xFF}));
  for (std::size_t i = 1; i < to_host.size(); ++i) EXPECT_EQ(to_host[i].seq, to_host[i - 1].seq + 1);

  auto transport = stats_entry(*pair.a, "transport");
  ASSERT_TRUE(transport);
  EXPECT_EQ((*transport)["dtlsState"], "connected");
  // The selected socket's receive buffer was widened well past the kernel's ~200 KiB default, so
  // a burst of packets is not dropped before the network thread reads it; drops are counted.
  ASSERT_TRUE(transport->contains("socketReceiveBufferBytes")) << transport->dump();
  EXPECT_GE((*transport)["socketReceiveBufferBytes"].get<int>(), testing::widened_buffer_floor());
  EXPECT_TRUE((*transport)["socketReceiveDrops"].is_number_unsigned());
  auto outbound = stats_entry(*pair.a, "outbound-rtp");
  ASSERT_TRUE(outbound);
  EXPECT_EQ((*outbound)["ssrc"], kHostSsrc);
  EXPECT_GE((*outbound)["packetsSent"].get<int>(), 20);
  auto inbound = stats_entry(*pair.b, "inbound-rtp");
  ASSERT_TRUE(inbound);
  EXPECT_GE((*inbound)["packetsReceived"].get<int>(), 20);
  auto local = stats_entry(*pair.b, "local-candidate");
  ASSERT_TRUE(local);
  EXPECT_EQ((*local)["address"], "127.0.0.1");
  auto codec = stats_entry(*pair.b, "codec");
  ASSERT_TRUE(codec);
  EXPECT_EQ((*codec)["mimeType"], "video/H264");
}

TEST(PeerConnection, SwappedFingerprintFailsTheConnectionAndNoMediaFlows) {
  // Someone in the middle swaps the fingerprint of each description in transit: DTLS must refuse
  // the real certificates, whichever side checks first.
  auto forged = Certificate::generate()->fingerprint();
  auto swap_fingerprint = [&](Description& d) {
    d.sdp = std::regex_replace(d.sdp, std::regex("a=fingerprint:sha-256 [0-9A-F:]+"), "a=fingerprint:sha-256 " + forged);
  };
  PeerPair pair(loopback_config(), loopback_config());
  auto host_track = add_track(*pair.a, kHostSsrc);
  ASSERT_EQ(pair.negotiate(swap_fingerprint), "");
  ASSERT_TRUE(pair.a_events.wait([&] { return pair.a_events.saw(PeerConnectionState::failed); }));
  ASSERT_TRUE(pair.b_events.wait([&] { return pair.b_events.saw(PeerConnectionState::failed); }));
  EXPECT_FALSE(pair.a_events.saw(PeerConnectionState::connected));
  EXPECT_FALSE(pair.b_events.saw(PeerConnectionState::connected));
  auto refused = host_track->write_rtp(rtp_packet(kHostSsrc, 1, 1, false, {1}));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->text, "the connection has failed");
  ASSERT_TRUE(pair.b_events.track);
  EXPECT_TRUE(std::holds_alternative<ReadTimeout>(pair.b_events.track->read_rtp(200ms)));
}

TEST(PeerConnection, OnlyTheRemoteDescriptionsFingerprintCountsEvenIfOnlyOneSideIsSwapped) {
  auto forged = Certificate::generate()->fingerprint();
  int n = 0;
  // Only the answer is forged: the offerer (DTLS server here) must still refuse the client.
  auto swap_answer = [&](Description& d) {
    if (n++ == 1) {
      d.sdp = std::regex_replace(d.sdp, std::regex("a=fingerprint:sha-256 [0-9A-F:]+"),
                                 "a=fingerprint:sha-256 " + forged);
    }
  };
  PeerPair pair(loopback_config(), loopback_config());
  ASSERT_EQ(pair.negotiate(swap_answer), "");
  ASSERT_TRUE(pair.a_events.wait([&] { return pair.a_events.saw(PeerConnectionState::failed); }));
  EXPECT_FALSE(pair.b_events.saw(PeerConnectionState::connected));
}

TEST(PeerConnection, CloseIsBoundedEndsTracksAndLeavesNothingRunning) {
  int before = network_threads();
  {
    PeerPair pair(loopback_config(), loopback_config());
    auto host_track = add_track(*pair.a, kHostSsrc);
    ASSERT_EQ(pair.negotiate(), "");
    ASSERT_TRUE(pair.b_events.wait([&] { return pair.b_events.saw(PeerConnectionState::connected); }));
    ASSERT_TRUE(pair.a_events.wait([&] { return pair.a_events.saw(PeerConnectionState::connected); }));
    EXPECT_EQ(network_threads(), before + 2);

    auto start = std::chrono::steady_clock::now();
    pair.b->close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_TRUE(pair.b_events.closed);
    EXPECT_TRUE(std::holds_alternative<ReadEnd>(pair.b_events.track->read_rtp(1s)));
    EXPECT_EQ(pair.b->state(), PeerConnectionState::closed);
    EXPECT_TRUE(pair.b->create_offer().index() == 1);  // refused once closed

    // The other side's peer has vanished: its close is bounded too, and its sender learns the end.
    start = std::chrono::steady_clock::now();
    pair.a->close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_TRUE(host_track->write_rtp(rtp_packet(kHostSsrc, 1, 1, false, {1})).has_value());
    EXPECT_TRUE(std::holds_alternative<ReadEnd>(host_track->read_rtcp(1s)));
    pair.a->close();  // twice is fine
  }
  EXPECT_EQ(network_threads(), before);
}

// Runs fn on its own thread; false when it has not returned within `limit` (then the process
// cannot tidy up after it, so the test ends here).
template <class F>
bool returns_within(std::chrono::milliseconds limit, F fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([done, fn] {
    fn();
    done->set_value();
  }).detach();
  if (finished.wait_for(limit) == std::future_status::ready) return true;
  ADD_FAILURE() << "still running after " << limit.count() << " ms";
  std::fflush(nullptr);
  std::_Exit(1);
}

TEST(PeerConnection, TwoThreadsClosingAtOnceBothReturn) {
  PeerPair pair(loopback_config(), loopback_config());
  add_track(*pair.a, kHostSsrc);
  ASSERT_EQ(pair.negotiate(), "");
  ASSERT_TRUE(pair.b_events.wait([&] { return pair.b_events.saw(PeerConnectionState::connected); }));
  auto pc = pair.b;
  EXPECT_TRUE(returns_within(10s, [pc] {
    std::thread other([pc] { pc->close(); });
    pc->close();
    other.join();
  }));
  EXPECT_TRUE(pair.b_events.closed);
  EXPECT_EQ(pc->state(), PeerConnectionState::closed);
}

TEST(PeerConnection, CloseThatTimesOutStillEndsTheTrackAndFiresClosed) {
  // The network thread is stuck in a packet hook for longer than close waits: close gives up on it,
  // and readers must still learn the end instead of waiting forever.
  std::atomic<bool> stall{false};
  auto stuck_hook = [&stall](PacketDirection, std::span<const std::uint8_t>) {
    if (stall.exchange(false)) std::this_thread::sleep_for(4s);
    return PacketVerdict{};
  };
  PeerPair pair(loopback_config(), loopback_config(stuck_hook));
  auto host_track = add_track(*pair.a, kHostSsrc);
  ASSERT_EQ(pair.negotiate(), "");
  ASSERT_TRUE(pair.b_events.wait([&] { return pair.b_events.saw(PeerConnectionState::connected); }));
  ASSERT_TRUE(pair.b_events.track);
  ASSERT_EQ(exchange(*host_track, *pair.b_events.track, kHostSsrc, 3).size(), 3u);
  stall = true;
  host_track->write_rtp(rtp_packet(kHostSsrc, 500, 1, false, {1}));  // the viewer's hook takes it
  for (int i = 0; i < 500 && stall.load(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(stall.load());
  auto pc = pair.b;
  EXPECT_TRUE(returns_within(15s, [pc] { pc->close(); }));
  EXPECT_TRUE(pair.b_events.closed);
  // Packets that arrived before the close come first, then the end.
  RtpRead r = pair.b_events.track->read_rtp(1s);
  for (int i = 0; i < 100 && std::holds_alternative<RtpPacketIn>(r); ++i) r = pair.b_events.track->read_rtp(1s);
  EXPECT_TRUE(std::holds_alternative<ReadEnd>(r));
}

TEST(PeerConnection, GarbageDatagramsAtTheSocketAreDropped) {
  PeerPair pair(loopback_config(), loopback_config());
  auto host_track = add_track(*pair.a, kHostSsrc);
  ASSERT_EQ(pair.negotiate(), "");
  ASSERT_TRUE(pair.b_events.wait([&] { return pair.b_events.saw(PeerConnectionState::connected); }));
  ASSERT_TRUE(pair.a_events.wait([&] { return pair.a_events.saw(PeerConnectionState::connected); }));

  // Every host candidate port of the viewer gets STUN-looking garbage, truncated DTLS records, a
  // bare RTP header and random-looking SRTP.
  std::vector<int> ports;
  {
    std::lock_guard lock(pair.b_events.mutex);
    std::regex host_port(R"(127\.0\.0\.1 (\d+) typ host)");
    for (const auto& c : pair.b_events.candidates) {
      std::smatch m;
      if (std::regex_search(c, m, host_port)) ports.push_back(std::stoi(m[1]));
    }
  }
  ASSERT_FALSE(ports.empty());
  std::vector<std::vector<std::uint8_t>> junk = {
      {0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3},  // STUN header, body cut short
      {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42},           // STUN header alone
      {0x01},
      {22, 0xFE, 0xFD, 0, 0},                                     // DTLS record header cut short
      {23, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, 9, 0x40, 0x00, 1, 2},  // application data claiming 16 KiB
      {0x80, 102, 0, 1, 0, 0, 0, 1, 0x12, 0x34, 0xAB, 0xCD},       // RTP header, no auth tag
      std::vector<std::uint8_t>(300, 0x90),
      {0x80, 200, 0, 6, 1, 2, 3, 4},                               // SR header without SRTCP trailer
  };
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  for (int port : ports) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int round = 0; round < 20; ++round) {
      for (const auto& j : junk) {
        sendto(sock, j.data(), j.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
    }
  }
  close(sock);
  auto got = exchange(*host_track, *pair.b_events.track, kHostSsrc, 5);
  EXPECT_EQ(got.size(), 5u);
  EXPECT_EQ(pair.b->state(), PeerConnectionState::connected);
  for (const auto& p : got) EXPECT_EQ(p.ssrc, kHostSsrc);
}

TEST(PeerConnection, PacketHookReordersAndSilenceDisconnectsUntilTrafficReturns) {
  std::atomic<bool> deaf{false};
  std::atomic<int> sent_rtp{0};
  // The viewer's hook: every 4th outgoing RTP packet of the host is held 40 ms (reordered); while
  // `deaf`, nothing reaches the viewer at all.
  auto viewer_hook = [&](PacketDirection d, std::span<const std::uint8_t>) {
    if (d == PacketDirection::receive && deaf.load()) return PacketVerdict{.drop = true};
    return PacketVerdict{};
  };
  auto host_hook = [&](PacketDirection d, std::span<const std::uint8_t> b) {
    if (d == PacketDirection::send && !b.empty() && b[0] >= 128 && b[1] == 102 && ++sent_rtp % 4 == 0) {
      return PacketVerdict{.delay_ms = 40};
    }
    return PacketVerdict{};
  };
  PeerPair pair(loopback_config(host_hook), loopback_config(viewer_hook));
  auto host_track = add_track(*pair.a, kHostSsrc);
  ASSERT_EQ(pair.negotiate(), "");
  ASSERT_TRUE(pair.b_events.wait([&] { return pair.b_events.saw(PeerConnectionState::connected); }));
  ASSERT_TRUE(pair.a_events.wait([&] { return pair.a_events.saw(PeerConnectionState::connected); }));

  for (std::uint16_t seq = 0; seq < 40; ++seq) host_track->write_rtp(rtp_packet(kHostSsrc, seq, seq, false, {1}));
  std::vector<std::uint16_t> order;
  for (int i = 0; i < 100 && order.size() < 40; ++i) {
    if (auto r = pair.b_events.track->read_rtp(50ms); std::holds_alternative<RtpPacketIn>(r)) {
      order.push_back(std::get<RtpPacketIn>(r).seq);
    }
  }
  ASSERT_EQ(order.size(), 40u);
  EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));

  // Silence for longer than about 5 s is "disconnected"; traffic coming back is "connected" again.
  deaf = true;
  EXPECT_TRUE(pair.b_events.wait([&] { return pair.b_events.states.back() == PeerConnectionState::disconnected; },
                                 10s));
  deaf = false;
  EXPECT_TRUE(pair.b_events.wait([&] { return pair.b_events.states.back() == PeerConnectionState::connected; }, 5s));
}

TEST(PeerConnection, AsyncOperationsCompleteOnTheCallersExecutor) {
  boost::asio::io_context io;
  PeerPair pair(loopback_config(), loopback_config());
  std::vector<std::thread::id> ran_on;
  std::string error;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto offer = co_await pair.a->async_create_offer(boost::asio::use_awaitable);
        ran_on.push_back(std::this_thread::get_id());
        if (auto* e = std::get_if<RtcError>(&offer)) {
          error = e->text;
          co_return;
        }
        // Named values, not temporaries, across co_await: GCC 12 mishandles temporaries there.
        Description local = std::get<Description>(offer);
        auto status = co_await pair.a->async_set_local_description(local, boost::asio::use_awaitable);
        ran_on.push_back(std::this_thread::get_id());
        if (status) error = status->text;
        Description stray{DescriptionType::answer, "v=0"};
        auto bad = co_await pair.b->async_set_remote_description(stray, boost::asio::use_awaitable);
        ran_on.push_back(std::this_thread::get_id());
        if (!bad) error = "an answer without an offer was accepted";
      },
      boost::asio::detached);
  io.run_for(5s);
  EXPECT_EQ(error, "");
  ASSERT_EQ(ran_on.size(), 3u);
  for (auto id : ran_on) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(PeerConnection, LastHandleDroppedInsideItsOwnCallbackLeavesNothingRunning) {
  int before = network_threads();
  std::shared_ptr<PeerConnection> holder;
  std::atomic<bool> dropped{false};
  PeerConnectionCallbacks cb;
  cb.on_gathering_done = [&] {
    holder.reset();  // on the network thread, inside libnice's signal
    dropped = true;
  };
  holder = std::get<std::shared_ptr<PeerConnection>>(PeerConnection::create(loopback_config(), cb));
  auto offer = std::get<Description>(holder->create_offer());
  ASSERT_FALSE(holder->set_local_description(offer).has_value());
  for (int i = 0; i < 100 && !dropped; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(dropped);
  for (int i = 0; i < 100 && network_threads() != before; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(network_threads(), before);
}

TEST(PeerConnection, AnsweringABrowserOfferTricklesCandidatesForTheBundledVideoSection) {
  // Chromium's offer starts with audio, which we reject: candidates must name the video section.
  std::mutex mutex;
  std::vector<IceCandidate> candidates;
  PeerConnectionCallbacks cb;
  cb.on_candidate = [&](const IceCandidate& c) {
    std::lock_guard lock(mutex);
    candidates.push_back(c);
  };
  auto config = loopback_config();
  config.media.data_channel = true;
  auto pc = std::get<std::shared_ptr<PeerConnection>>(PeerConnection::create(config, cb));
  ASSERT_FALSE(pc->set_remote_description({DescriptionType::offer, molvex_test::sdp_fixtures::to_crlf(molvex_test::sdp_fixtures::kChromiumOffer)})
                   .has_value());
  auto answer = pc->create_answer();
  ASSERT_TRUE(std::holds_alternative<Description>(answer)) << std::get<RtcError>(answer).text;
  ASSERT_FALSE(pc->set_local_description(std::get<Description>(answer)).has_value());
  for (int i = 0; i < 100; ++i) {
    std::lock_guard lock(mutex);
    if (!candidates.empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard lock(mutex);
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(candidates[0].sdp_mid, "1");
  EXPECT_EQ(candidates[0].sdp_mline_index, 1);
  EXPECT_FALSE(candidates[0].username_fragment.empty());
}

TEST(PeerConnection, DescriptionsOutOfOrderAreRefused) {
  PeerPair pair(loopback_config(), loopback_config());
  EXPECT_TRUE(pair.b->create_answer().index() == 1);  // nothing to answer
  auto offer = std::get<Description>(pair.a->create_offer());
  Description as_answer{DescriptionType::answer, offer.sdp};
  EXPECT_TRUE(pair.a->set_remote_description(as_answer).has_value());  // no local offer yet
  Description munged = offer;
  munged.sdp += "a=x-munged\r\n";
  EXPECT_TRUE(pair.a->set_local_description(munged).has_value());
  EXPECT_FALSE(pair.a->set_local_description(offer).has_value());
  EXPECT_TRUE(pair.a->set_local_description(offer).has_value());  // one offer per connection
  EXPECT_TRUE(pair.b->set_remote_description({DescriptionType::offer, "v=0\r\ngarbage"}).has_value());
  EXPECT_TRUE(pair.b->add_ice_candidate({"not a candidate", "0", 0, ""}).has_value());
  // Candidates may come before the description; TCP ones are taken and ignored.
  EXPECT_FALSE(pair.b->add_ice_candidate({"candidate:1 1 tcp 1 127.0.0.1 9 typ host tcptype active", "0", 0, ""})
                   .has_value());
}

}  // namespace
}  // namespace molvex_platform::webrtc
