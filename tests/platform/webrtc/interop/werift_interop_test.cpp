// Our peer connection against werift, an independent TypeScript WebRTC stack, each in its own
// network namespace joined by a veth pair (with-namespaces): we offer a data channel, werift
// answers and sends bursts of small messages, which must all arrive without a stall.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>

#include "platform/webrtc/peer_connection.hpp"
#include "platform/webrtc/testing/loopback_pair.hpp"
#include "tests/platform/webrtc/interop/chromium_process.hpp"

namespace molvex_platform::webrtc {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class WeriftInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("MOLVEX_TEST_NETNS_B") == nullptr) GTEST_SKIP() << "run under interop/with-namespaces";
    werift_ = std::make_unique<testing::ChromiumProcess>([this](const Json& m) { on_event(m); },
                                                         "MOLVEX_TEST_WERIFT_PEER");
    ASSERT_TRUE(werift_->started());
    ASSERT_TRUE(werift_->wait_ready(60s)) << werift_->last_error();
  }
  void TearDown() override {
    if (pc_) pc_->close();
    werift_.reset();
    pc_.reset();
  }

  enum class Offerer { us, werift };

  // One channel "ctrl", with `hook` watching our datagrams: we offer it and werift answers, or werift
  // offers it and we answer. The channel, open at both ends, or null.
  std::shared_ptr<DataChannel> connect(PacketHook hook, Offerer offerer = Offerer::us) {
    Configuration c;
    c.packet_hook = std::move(hook);
    c.local_addresses = {std::getenv("MOLVEX_TEST_ADDR_A")};
    c.media.data_channel = true;
    c.media.receive_video = false;
    PeerConnectionCallbacks cb;
    cb.on_candidate = [this](const IceCandidate& candidate) {
      werift_->send({{"cmd", "candidate"},
                     {"candidate", {{"candidate", candidate.candidate}, {"sdpMid", candidate.sdp_mid}, {"sdpMLineIndex", 0}}}});
    };
    // The channel werift opened, as we announce it (only the first: werift offers one).
    auto announced = std::make_shared<std::promise<std::shared_ptr<DataChannel>>>();
    auto theirs = announced->get_future();
    cb.on_data_channel = [announced, once = std::make_shared<std::once_flag>()](std::shared_ptr<DataChannel> channel) {
      std::call_once(*once, [&] { announced->set_value(std::move(channel)); });
    };
    auto created = PeerConnection::create(std::move(c), std::move(cb));
    if (!std::holds_alternative<std::shared_ptr<PeerConnection>>(created)) return nullptr;
    pc_ = std::get<std::shared_ptr<PeerConnection>>(created);
    std::shared_ptr<DataChannel> channel;
    if (offerer == Offerer::us) {
      auto made = pc_->create_data_channel("ctrl", {});
      if (!std::holds_alternative<std::shared_ptr<DataChannel>>(made)) return nullptr;
      channel = std::get<std::shared_ptr<DataChannel>>(made);
      auto offer = pc_->create_offer();
      if (!std::holds_alternative<Description>(offer) || pc_->set_local_description(std::get<Description>(offer))) return nullptr;
      auto answer = werift_->command({{"cmd", "answer"}, {"sdp", std::get<Description>(offer).sdp}});
      if (!answer || !answer->is_string()) return nullptr;
      if (pc_->set_remote_description(Description{DescriptionType::answer, answer->get<std::string>()})) return nullptr;
      auto opened = channel->wait_next_event(30s);
      if (!opened || !std::holds_alternative<ChannelOpened>(*opened)) return nullptr;
    } else {
      auto offer = werift_->command({{"cmd", "offer"}, {"label", "ctrl"}});
      if (!offer || !offer->is_string()) return nullptr;
      if (pc_->set_remote_description(Description{DescriptionType::offer, offer->get<std::string>()})) return nullptr;
      auto answer = pc_->create_answer();
      if (!std::holds_alternative<Description>(answer) || pc_->set_local_description(std::get<Description>(answer))) return nullptr;
      if (!werift_->command({{"cmd", "accept"}, {"sdp", std::get<Description>(answer).sdp}})) return nullptr;
      if (theirs.wait_for(30s) != std::future_status::ready) return nullptr;
      channel = theirs.get();
    }
    for (int i = 0; i < 100; ++i) {
      auto list = werift_->command({{"cmd", "channels"}});
      if (list && list->is_array() && std::find(list->begin(), list->end(), "ctrl") != list->end()) return channel;
      std::this_thread::sleep_for(100ms);
    }
    return nullptr;
  }

  void on_event(const Json& m) {
    if (m.value("event", "") != "candidate" || !pc_) return;
    IceCandidate c;
    if (m["candidate"].is_object()) {
      c.candidate = m["candidate"].value("candidate", "");
      c.sdp_mid = m["candidate"].value("sdpMid", "");
    }
    pc_->add_ice_candidate(c);
  }

  std::unique_ptr<testing::ChromiumProcess> werift_;
  std::shared_ptr<PeerConnection> pc_;
};

bool is_message(const std::optional<DataChannelEvent>& event, int n) {
  const auto* text = event ? std::get_if<TextMessage>(&*event) : nullptr;
  return text && text->text == std::to_string(n);
}

// Bursts of 1 000 small texts while we lose two of every three datagrams we send (werift's socket
// drops many of ours under such a burst): each text arrives, in order, with no stall.
TEST_F(WeriftInterop, WeriftsSmallMessagesAllArriveThoughOurSacksAreLost) {
  std::atomic<bool> lossy{false};
  std::atomic<unsigned> sent{0};
  auto channel = connect([&](PacketDirection d, std::span<const std::uint8_t> b) {
    const bool record = d == PacketDirection::send && !b.empty() && b[0] == 23;
    return PacketVerdict{.drop = record && lossy.load() && ++sent % 3 != 0};
  });
  ASSERT_TRUE(channel) << werift_->last_error();
  constexpr int kMessages = 1000;
  for (int burst = 0; burst < 3; ++burst) {
    SCOPED_TRACE(burst);
    lossy = true;
    ASSERT_TRUE(werift_->command({{"cmd", "send"}, {"label", "ctrl"}, {"count", kMessages}}));
    int next = 0;
    while (next < kMessages && is_message(channel->wait_next_event(10s), next)) ++next;
    lossy = false;
    EXPECT_EQ(next, kMessages);
  }
}

// 1 000 small texts from werift, whichever side offered: each arrives, in order, within seconds
// in both roles (about half a second each here; the same burst once took 6 s when we offered).
TEST_F(WeriftInterop, WeriftsSmallMessagesArriveAsFastWhicheverSideOffers) {
  for (Offerer offerer : {Offerer::us, Offerer::werift}) {
    const char* role = offerer == Offerer::us ? "we offer" : "werift offers";
    SCOPED_TRACE(role);
    auto channel = connect({}, offerer);
    ASSERT_TRUE(channel) << werift_->last_error();
    constexpr int kMessages = 1000;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(werift_->command({{"cmd", "send"}, {"label", "ctrl"}, {"count", kMessages}}));
    int next = 0;
    while (next < kMessages) {
      auto event = channel->wait_next_event(20s);
      if (event && std::holds_alternative<ChannelOpened>(*event)) continue;  // werift's own channel opens here
      if (!is_message(event, next)) break;
      ++next;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(next, kMessages);
    EXPECT_LT(took, 8s);
    std::printf("%s: %d messages in %lld ms\n", role, next, static_cast<long long>(took.count()));
    if (offerer == Offerer::werift) break;
    // A fresh werift for the other role.
    pc_->close();
    werift_.reset();
    pc_.reset();
    SetUp();
  }
}

}  // namespace
}  // namespace molvex_platform::webrtc
