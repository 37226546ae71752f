// Our peer connection against headless Chromium, each in its own network namespace joined by a veth
// pair (tests/platform/webrtc/interop/with-namespaces). Both directions of offer and answer.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <regex>
#include <set>

#include "platform/webrtc/peer_connection.hpp"
#include "platform/webrtc/sdp/features.hpp"
#include "tests/platform/webrtc/interop/chromium_process.hpp"
#include "tests/platform/webrtc/interop/h264_source.hpp"
#include "platform/webrtc/testing/loopback_pair.hpp"

namespace molvex_platform::webrtc {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::ChromiumProcess;
using testing::PeerEvents;

class ChromiumInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("MOLVEX_TEST_NETNS_B") == nullptr) GTEST_SKIP() << "run under interop/with-namespaces";
    chromium_ = std::make_unique<ChromiumProcess>([this](const Json& m) { on_chromium_event(m); });
    ASSERT_TRUE(chromium_->started());
    ASSERT_TRUE(chromium_->wait_ready(60s)) << chromium_->last_error();
  }
  void TearDown() override {
    if (pc_) pc_->close();
    chromium_.reset();
    pc_.reset();
  }

  // A packet hook that captures a test body's locals must not outlive them: declared after those
  // locals, this closes the connection (and so stops the hook) before they are destroyed.
  struct CloseAtExit {
    std::shared_ptr<PeerConnection>* pc;
    ~CloseAtExit() {
      if (*pc) (*pc)->close();
    }
  };
  CloseAtExit close_at_exit() { return CloseAtExit{&pc_}; }

  Configuration config(bool receive, PacketHook hook = {}) {
    Configuration c;
    c.packet_hook = std::move(hook);
    c.local_addresses = {std::getenv("MOLVEX_TEST_ADDR_A")};
    c.media.video_codecs = {sdp::h264_codec(), sdp::vp8_codec()};
    c.media.receive_video = receive;
    c.media.data_channel = false;
    return c;
  }

  void create(Configuration c) {
    PeerConnectionCallbacks cb;
    cb.on_candidate = [this](const IceCandidate& c) {
      chromium_->send({{"cmd", "candidate"},
                       {"candidate", {{"candidate", c.candidate}, {"sdpMid", c.sdp_mid}, {"sdpMLineIndex", 0}}}});
    };
    cb.on_state = [this](PeerConnectionState s) {
      std::lock_guard lock(events_.mutex);
      events_.states.push_back(s);
      events_.cv.notify_all();
    };
    cb.on_data_channel = [this](std::shared_ptr<DataChannel> channel) {
      std::lock_guard lock(events_.mutex);
      events_.channels.push_back(std::move(channel));
      events_.cv.notify_all();
    };
    cb.on_track = [this](std::shared_ptr<RemoteVideoTrack> t) {
      std::lock_guard lock(events_.mutex);
      events_.track = std::move(t);
    };
    auto created = PeerConnection::create(std::move(c), std::move(cb));
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<PeerConnection>>(created));
    pc_ = std::get<std::shared_ptr<PeerConnection>>(created);
  }

  void on_chromium_event(const Json& m) {
    if (m.value("event", "") == "candidate" && pc_) {
      IceCandidate c;
      if (m["candidate"].is_object()) {
        c.candidate = m["candidate"].value("candidate", "");
        c.sdp_mid = m["candidate"].value("sdpMid", "");
      }
      pc_->add_ice_candidate(c);  // empty: end of candidates
    } else if (m.value("event", "") == "state") {
      std::lock_guard lock(events_.mutex);
      chromium_state_ = m.value("state", "");
      events_.cv.notify_all();
    }
  }

  // Our side with FlexFEC 5/2 offers to Chromium and waits for the connection. `track` stays empty
  // when this Chromium's answer leaves FlexFEC out.
  void offer_flexfec(Configuration c, std::uint32_t ssrc, std::uint32_t fec_ssrc,
                     std::shared_ptr<LocalVideoTrack>& track);

  std::optional<Json> chromium_video_stats() {
    auto v = chromium_->command({{"cmd", "stats"}});
    if (!v || !v->is_string()) return std::nullopt;
    return Json::parse(v->get<std::string>(), nullptr, false);
  }

  std::unique_ptr<ChromiumProcess> chromium_;
  std::shared_ptr<PeerConnection> pc_;
  PeerEvents events_;
  std::string chromium_state_;
  std::uint8_t fec_pt_ = 0;  // guarded by the test's own mutex where a hook reads it
};

// Sends H.264 from our side until Chromium has decoded `frames` frames (and, when asked, reported
// a round-trip time); returns Chromium's last inbound video statistics.
Json send_until_decoded(ChromiumInterop* test, std::shared_ptr<PeerConnection>& pc, ChromiumProcess& chromium,
                        LocalVideoTrack& track, std::uint32_t ssrc, int frames, bool want_rtt) {
  testing::H264Source source(320, 240);
  EXPECT_TRUE(source.ok());
  std::uint16_t seq = 1000;
  Json inbound;
  bool rtt = false;
  for (int frame = 0; frame < 600; ++frame) {  // at most 20 s at 30 fps
    auto payloads = testing::h264_payloads(source.next());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      track.write_rtp(testing::rtp_packet(ssrc, seq++, 3000u * frame, i + 1 == payloads.size(), payloads[i]));
    }
    std::this_thread::sleep_for(33ms);
    if (frame % 15 != 14) continue;
    if (auto v = chromium.command({{"cmd", "stats"}}); v && v->is_string()) {
      auto stats = Json::parse(v->get<std::string>(), nullptr, false);
      if (!stats.is_discarded() && stats["inbound"].is_object()) inbound = stats["inbound"];
    }
    for (auto& e : pc->get_stats().entries) {
      if (e["type"] == "remote-inbound-rtp" && e.contains("roundTripTime")) rtt = true;
    }
    if (inbound.is_object() && inbound.value("framesDecoded", 0) >= frames && (rtt || !want_rtt)) break;
  }
  (void)test;
  if (want_rtt) {
    EXPECT_TRUE(rtt) << "no receiver report with LSR/DLSR from Chromium";
  }
  return inbound;
}

void offer_to_chromium(std::shared_ptr<PeerConnection>& pc, ChromiumProcess& chromium) {
  auto offer = std::get<Description>(pc->create_offer());
  ASSERT_FALSE(pc->set_local_description(offer).has_value());
  auto answer = chromium.command({{"cmd", "answer"}, {"sdp", offer.sdp}});
  ASSERT_TRUE(answer && answer->is_string()) << chromium.last_error();
  ASSERT_FALSE(pc->set_remote_description({DescriptionType::answer, answer->get<std::string>()}).has_value());
}

void ChromiumInterop::offer_flexfec(Configuration c, std::uint32_t ssrc, std::uint32_t fec_ssrc,
                                    std::shared_ptr<LocalVideoTrack>& track) {
  c.media.video_features.flexfec = sdp::FecParams{5, 2};
  create(std::move(c));
  auto added = std::get<std::shared_ptr<LocalVideoTrack>>(pc_->add_video_track({ssrc, fec_ssrc, "molvex", "s", "t"}));
  offer_to_chromium(pc_, *chromium_);
  auto answer = pc_->remote_description();
  ASSERT_TRUE(answer);
  if (answer->sdp.find("flexfec-03") == std::string::npos) return;
  ASSERT_TRUE(events_.wait([&] { return events_.saw(PeerConnectionState::connected); }, 20s));
  track = std::move(added);
}

TEST_F(ChromiumInterop, WeOfferH264AndChromiumDecodesIt) {
  create(config(false));
  constexpr std::uint32_t kSsrc = 0x4D4F4C56;
  auto track = std::get<std::shared_ptr<LocalVideoTrack>>(pc_->add_video_track({kSsrc, 0, "molvex", "s", "t"}));
  offer_to_chromium(pc_, *chromium_);
  ASSERT_TRUE(events_.wait([&] { return events_.saw(PeerConnectionState::connected); }, 20s));
  auto inbound = send_until_decoded(this, pc_, *chromium_, *track, kSsrc, 10, true);
  ASSERT_TRUE(inbound.is_object());
  EXPECT_GE(inbound.value("framesDecoded", 0), 10);
  EXPECT_EQ(inbound.value("mimeType", ""), "video/H264");
}

TEST_F(ChromiumInterop, ChromiumKeepsDecodingThroughLossWithOurNackResends) {
  // Every 25th RTP packet we send is lost on the way out; Chromium NACKs and we resend.
  std::atomic<int> sent{0};
  auto lossy = [&](PacketDirection d, std::span<const std::uint8_t> b) {
    bool rtp = b.size() >= 12 && b[0] >= 128 && b[0] <= 191 && (b[1] < 192 || b[1] > 223);
    return PacketVerdict{.drop = d == PacketDirection::send && rtp && ++sent % 25 == 0};
  };
  const auto close_first = close_at_exit();
  create(config(false, lossy));
  constexpr std::uint32_t kSsrc = 0x4D4F4C57;
  auto track = std::get<std::shared_ptr<LocalVideoTrack>>(pc_->add_video_track({kSsrc, 0, "molvex", "s", "t"}));
  offer_to_chromium(pc_, *chromium_);
  ASSERT_TRUE(events_.wait([&] { return events_.saw(PeerConnectionState::connected); }, 20s));
  auto inbound = send_until_decoded(this, pc_, *chromium_, *track, kSsrc, 60, false);
  ASSERT_TRUE(inbound.is_object());
  EXPECT_GE(inbound.value("framesDecoded", 0), 60);
  EXPECT_GT(inbound.value("nackCount", 0), 0);
}

TEST_F(ChromiumInterop, ChromiumReadsOurFlexfecRepairStream) {
  // Every 25th media packet is lost on the way out; repair packets and resends are not.
  std::atomic<int> sent{0};
  auto lossy = [&](PacketDirection d, std::span<const std::uint8_t> b) {
    bool media = b.size() >= 12 && b[0] >= 128 && b[0] <= 191 && (b[1] & 0x7F) == sdp::kH264PayloadType;
    return PacketVerdict{.drop = d == PacketDirection::send && media && ++sent % 25 == 0};
  };
  const auto close_first = close_at_exit();
  constexpr std::uint32_t kSsrc = 0x4D4F4C58, kFecSsrc = 0x4D4F4C59;
  std::shared_ptr<LocalVideoTrack> track;
  offer_flexfec(config(false, lossy), kSsrc, kFecSsrc, track);
  if (HasFatalFailure()) return;
  if (!track) GTEST_SKIP() << "this Chromium does not take FlexFEC-03";
  auto inbound = send_until_decoded(this, pc_, *chromium_, *track, kSsrc, 60, false);
  ASSERT_TRUE(inbound.is_object());
  EXPECT_GE(inbound.value("framesDecoded", 0), 60);
  // Chromium took our repair packets as FlexFEC, not as garbage.
  EXPECT_GT(inbound.value("fecPacketsReceived", 0), 0);
  EXPECT_LT(inbound.value("fecPacketsDiscarded", 0), inbound.value("fecPacketsReceived", 0));
}

TEST_F(ChromiumInterop, ChromiumRebuildsOurPicturesFromFlexfecAtTenPercentLoss) {
  // One RTP packet in ten that we send is lost, repairs included. No NACK is offered, so a frame
  // that lost a packet reaches Chromium's decoder only if FlexFEC rebuilt the packet: count the
  // frames Chromium could have decoded with no repair at all, and expect it to decode more.
  std::mutex mutex;
  std::mt19937 random(5);
  std::set<std::uint16_t> lost;
  int repairs_lost = 0;
  auto lossy = [&](PacketDirection d, std::span<const std::uint8_t> b) {
    if (d != PacketDirection::send || b.size() < 12 || b[0] < 128 || b[0] > 191) return PacketVerdict{};
    const int pt = b[1] & 0x7F;
    if (b[1] >= 192 && b[1] <= 223) return PacketVerdict{};  // RTCP
    if (pt != sdp::kH264PayloadType && pt != sdp::kFlexfecPayloadType) return PacketVerdict{};
    std::lock_guard lock(mutex);
    if (random() % 10 != 0) return PacketVerdict{};
    if (pt == sdp::kH264PayloadType) lost.insert(static_cast<std::uint16_t>(b[2] << 8 | b[3]));
    else ++repairs_lost;
    return PacketVerdict{.drop = true};
  };
  const auto close_first = close_at_exit();
  auto c = config(false, lossy);
  c.media.video_codecs = {sdp::h264_codec()};
  c.media.video_features.nack = false;
  constexpr std::uint32_t kSsrc = 0x4D4F4C5A, kFecSsrc = 0x4D4F4C5B;
  std::shared_ptr<LocalVideoTrack> track;
  offer_flexfec(std::move(c), kSsrc, kFecSsrc, track);
  if (HasFatalFailure()) return;
  if (!track) GTEST_SKIP() << "this Chromium does not take FlexFEC-03";
  ASSERT_EQ(pc_->remote_description()->sdp.find(" nack\r\n"), std::string::npos);

  struct Frame {
    std::uint16_t first, last;
    bool key;
  };
  std::vector<Frame> frames;
  testing::H264Source source(320, 240);
  ASSERT_TRUE(source.ok());
  std::uint16_t seq = 2000;
  int key_requests = 0;
  for (int frame = 0; frame < 300; ++frame) {  // 10 s at 30 fps
    // Chromium asks for a key frame when a loss could not be repaired; answer as the host does.
    while (true) {
      auto r = track->read_rtcp(0ms);
      if (!std::holds_alternative<rtp::RtcpBatch>(r)) break;
      source.request_key_frame();
      ++key_requests;
    }
    auto payloads = testing::h264_payloads(source.next());
    if (payloads.empty()) continue;
    frames.push_back({seq, static_cast<std::uint16_t>(seq + payloads.size() - 1), source.last_was_key()});
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      track->write_rtp(testing::rtp_packet(kSsrc, seq++, 3000u * frame, i + 1 == payloads.size(), payloads[i]));
    }
    std::this_thread::sleep_for(33ms);
  }
  std::this_thread::sleep_for(1s);  // the last frames through Chromium's decoder
  auto stats = chromium_video_stats();
  ASSERT_TRUE(stats && (*stats)["inbound"].is_object());
  const Json inbound = (*stats)["inbound"];

  // Without repair a frame decodes only if it and every frame back to its key frame lost nothing.
  int decodable_unrepaired = 0;
  {
    std::lock_guard lock(mutex);
    bool chain = false;
    for (const auto& f : frames) {
      bool whole = true;
      for (std::uint16_t s = f.first;; ++s) {
        if (lost.count(s)) whole = false;
        if (s == f.last) break;
      }
      chain = whole && (f.key || chain);
      decodable_unrepaired += chain ? 1 : 0;
    }
    std::printf("sent %zu frames, lost %zu media and %d repair packets; %d key-frame requests; "
                "decodable without repair %d; Chromium: %s\n",
                frames.size(), lost.size(), repairs_lost, key_requests, decodable_unrepaired, inbound.dump().c_str());
    EXPECT_GE(lost.size(), 30u);
  }
  const int decoded = inbound.value("framesDecoded", 0);
  EXPECT_GT(inbound.value("fecPacketsReceived", 0), 0);
  EXPECT_EQ(inbound.value("nackCount", 0), 0);
  // Frames whose lost packets came back from FEC were decoded: Chromium recovered packets.
  EXPECT_GT(decoded, decodable_unrepaired + 10);
  // And the picture keeps going. Each frame is several slices, so at this loss a group FEC cannot
  // repair comes every second or so; Chromium then waits for the next key frame (one a second).
  EXPECT_GE(decoded * 3, static_cast<int>(frames.size()));
}

TEST_F(ChromiumInterop, ChromiumOffersAndWeReceiveItsVideo) {
  create(config(true));
  auto offer = chromium_->command({{"cmd", "offer"}});
  ASSERT_TRUE(offer && offer->is_string()) << chromium_->last_error();
  ASSERT_FALSE(pc_->set_remote_description({DescriptionType::offer, offer->get<std::string>()}).has_value());
  auto answer = pc_->create_answer();
  ASSERT_TRUE(std::holds_alternative<Description>(answer)) << std::get<RtcError>(answer).text;
  ASSERT_FALSE(pc_->set_local_description(std::get<Description>(answer)).has_value());
  auto reply = chromium_->command({{"cmd", "remote_answer"}, {"sdp", std::get<Description>(answer).sdp}});
  ASSERT_TRUE(reply) << chromium_->last_error();
  ASSERT_TRUE(events_.wait([&] { return events_.saw(PeerConnectionState::connected); }, 20s));
  ASSERT_TRUE(events_.track);
  int packets = 0;
  std::set<std::uint32_t> timestamps;
  for (int i = 0; i < 300 && packets < 100; ++i) {  // at most 15 s
    auto r = events_.track->read_rtp(50ms);
    if (auto* p = std::get_if<RtpPacketIn>(&r)) {
      ++packets;
      timestamps.insert(p->timestamp);
    }
  }
  EXPECT_GE(packets, 100);
  EXPECT_GE(timestamps.size(), 3u);  // several frames, not one repeated
  EXPECT_TRUE(events_.wait([&] { return chromium_state_ == "connected"; }, 5s));
}

}  // namespace
}  // namespace molvex_platform::webrtc

namespace molvex_platform::webrtc {
namespace {

TEST_F(ChromiumInterop, WeRebuildChromiumsVideoFromItsFlexfecStream) {
  // Every 20th media packet from Chromium is lost on its way in; we send no NACKs, so every packet
  // that still reaches the track in the gaps came back through FlexFEC.
  // The hook runs on the network thread until TearDown closes the connection, after this body has
  // returned: what it touches is shared, never a local of the body.
  struct LossState {
    std::atomic<int> seen{0}, fec_seen{0};
    std::mutex mutex;
    std::set<std::uint16_t> lost;
  };
  auto state = std::make_shared<LossState>();
  auto& fec_seen = state->fec_seen;
  auto& lost_mutex = state->mutex;
  auto& lost = state->lost;
  auto lossy = [this, state](PacketDirection d, std::span<const std::uint8_t> b) {
    auto& seen = state->seen;
    auto& fec_seen = state->fec_seen;
    auto& lost_mutex = state->mutex;
    auto& lost = state->lost;
    if (d != PacketDirection::receive || b.size() < 12 || b[0] < 128 || b[0] > 191) return PacketVerdict{};
    if (b[1] >= 192 && b[1] <= 223) return PacketVerdict{};  // RTCP
    std::lock_guard lock(lost_mutex);
    if (fec_pt_ != 0 && (b[1] & 0x7F) == fec_pt_) ++fec_seen;
    if (fec_pt_ == 0 || (b[1] & 0x7F) == fec_pt_ || ++seen % 20 != 0) return PacketVerdict{};
    lost.insert(static_cast<std::uint16_t>(b[2] << 8 | b[3]));
    return PacketVerdict{.drop = true};
  };
  auto c = config(true, lossy);
  c.media.video_features.flexfec = sdp::FecParams{};
  // Chromium turns FEC off while NACK alone suffices at a near-zero round trip: answer without NACK
  // so the lost packets can only come back through FEC.
  c.media.video_features.nack = false;
  create(std::move(c));
  auto offer = chromium_->command({{"cmd", "offer"}});
  ASSERT_TRUE(offer && offer->is_string()) << chromium_->last_error();
  ASSERT_FALSE(pc_->set_remote_description({DescriptionType::offer, offer->get<std::string>()}).has_value());
  auto answer = std::get<Description>(pc_->create_answer());
  std::smatch m;
  if (!std::regex_search(answer.sdp, m, std::regex(R"(a=rtpmap:(\d+) flexfec-03/90000)"))) {
    GTEST_SKIP() << "this Chromium offers no FlexFEC-03";
  }
  {
    std::lock_guard lock(lost_mutex);
    fec_pt_ = static_cast<std::uint8_t>(std::stoi(m[1]));
  }
  ASSERT_FALSE(pc_->set_local_description(answer).has_value());
  ASSERT_TRUE(chromium_->command({{"cmd", "remote_answer"}, {"sdp", answer.sdp}})) << chromium_->last_error();
  ASSERT_TRUE(events_.wait([&] { return events_.saw(PeerConnectionState::connected); }, 20s));
  // Whether Chromium protects its stream at all is its own adaptive choice (CPU, bitrate, the loss
  // it hears of), which a slow machine changes. Read until a lost packet has come back through FEC,
  // or until 300 packets arrived with repair packets flowing, or 20 s at most.
  std::set<std::uint16_t> got;
  auto rebuilt_count = [&] {
    std::lock_guard lock(lost_mutex);
    int n = 0;
    for (auto seq : lost) n += got.count(seq) ? 1 : 0;
    return n;
  };
  for (int i = 0; i < 400; ++i) {
    auto r = events_.track->read_rtp(50ms);
    if (auto* p = std::get_if<RtpPacketIn>(&r)) got.insert(p->seq);
    if (got.size() >= 300 && (fec_seen.load() > 20 || rebuilt_count() > 0)) break;
  }
  const int rebuilt = rebuilt_count();
  std::lock_guard lock(lost_mutex);
  EXPECT_GT(lost.size(), 5u);
  // Our receiving side stays covered by our own FlexFEC peer tests; here only Chromium's stream.
  // A handful of repair packets (protection switched on late) may cover no lost packet at all.
  if (fec_seen.load() < 5) {
    GTEST_SKIP() << "Chromium chose to send " << fec_seen.load() << " repair packets along " << got.size()
                 << " media packets: too few to judge";
  }
  EXPECT_GT(rebuilt, 0) << "of " << lost.size() << " lost packets none came back through " << fec_seen.load()
                        << " repair packets";
}

std::optional<DataChannelEvent> next_event(DataChannel& channel, std::chrono::milliseconds wait = 15s) {
  return channel.wait_next_event(wait);
}

// The host's three channels offered to Chromium: it answers, echoes on each, and sends a file back
// on "file" under the page's buffered-amount rule.
TEST_F(ChromiumInterop, ChromiumAnswersOurDataChannelsEchoesAndSendsAFile) {
  auto c = config(false);
  c.media.data_channel = true;
  create(std::move(c));
  const std::vector<std::pair<std::string, DataChannelInit>> wanted = {
      {"ctrl", {}}, {"file", {}}, {"input", {.ordered = false, .max_retransmits = 0}}};
  std::vector<std::shared_ptr<DataChannel>> channels;
  for (const auto& [label, init] : wanted) {
    auto created = pc_->create_data_channel(label, init);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<DataChannel>>(created));
    channels.push_back(std::get<std::shared_ptr<DataChannel>>(created));
  }
  offer_to_chromium(pc_, *chromium_);
  for (auto& channel : channels) {
    auto event = next_event(*channel, 30s);
    ASSERT_TRUE(event && std::holds_alternative<ChannelOpened>(*event)) << channel->label();
  }

  Json seen;
  for (int i = 0; i < 100; ++i) {
    auto v = chromium_->command({{"cmd", "channels"}});
    if (v && v->is_string()) seen = Json::parse(v->get<std::string>(), nullptr, false);
    if (seen.is_array() && seen.size() == wanted.size()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(seen.is_array() && seen.size() == wanted.size()) << seen.dump();
  for (const auto& [label, init] : wanted) {
    auto it = std::find_if(seen.begin(), seen.end(), [&](const Json& j) { return j.value("label", "") == label; });
    ASSERT_NE(it, seen.end()) << label;
    EXPECT_EQ(it->value("ordered", true), init.ordered) << label;
    if (init.max_retransmits) {
      EXPECT_EQ(it->value("maxRetransmits", -1), *init.max_retransmits) << label;
    } else {
      EXPECT_TRUE((*it)["maxRetransmits"].is_null()) << label;
    }
  }

  for (auto& channel : channels) {
    SCOPED_TRACE(channel->label());
    ASSERT_FALSE(channel->send_text("你好 " + channel->label()));
    auto text = next_event(*channel);
    ASSERT_TRUE(text && std::holds_alternative<TextMessage>(*text));
    EXPECT_EQ(std::get<TextMessage>(*text).text, "你好 " + channel->label());
    std::vector<std::byte> bytes(5000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::byte(i * 7 + 1);
    ASSERT_FALSE(channel->send_binary(bytes));
    auto binary = next_event(*channel);
    ASSERT_TRUE(binary && std::holds_alternative<BinaryMessage>(*binary));
    EXPECT_EQ(std::get<BinaryMessage>(*binary).data, bytes);
  }

  constexpr std::size_t kFileBytes = 16 * 1024 * 1024;
  std::string received_digest;
  std::size_t received = 0;
  std::thread reader([&] {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    while (received < kFileBytes) {
      auto event = next_event(*channels[1], 30s);
      if (!event || !std::holds_alternative<BinaryMessage>(*event)) break;
      const auto& data = std::get<BinaryMessage>(*event).data;
      EVP_DigestUpdate(ctx, data.data(), data.size());
      received += data.size();
    }
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, digest, &n);
    EVP_MD_CTX_free(ctx);
    for (unsigned i = 0; i < n; ++i) received_digest += fmt::format("{:02x}", digest[i]);
  });
  const auto started = std::chrono::steady_clock::now();
  auto sent = chromium_->command({{"cmd", "send_file"}, {"label", "file"}, {"size", kFileBytes}, {"chunk", 16384}},
                                 std::chrono::seconds(120));
  reader.join();
  // Printed, not checked: the speed depends on the machine.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("[ file ] 16 MiB from Chromium in %.2f s: %.1f MB/s\n", seconds, kFileBytes / 1e6 / seconds);
  ASSERT_TRUE(sent && sent->is_string()) << chromium_->last_error();
  EXPECT_EQ(received, kFileBytes);
  EXPECT_EQ(received_digest, sent->get<std::string>());
}

}  // namespace
}  // namespace molvex_platform::webrtc
