// Our peer connection against werift, an independent TypeScript WebRTC stack, each in its own
// network namespace joined by a veth pair (with-namespaces): we offer a data channel, werift
// answers and sends bursts of small messages, which must all arrive without a stall.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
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

  // We offer one channel with `hook` watching our datagrams; werift answers. The channel, open at
  // both ends, or null.
  std::shared_ptr<DataChannel> connect(PacketHook hook) {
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
    auto created = PeerConnection::create(std::move(c), std::move(cb));
    if (!std::holds_alternative<std::shared_ptr<PeerConnection>>(created)) return nullptr;
    pc_ = std::get<std::shared_ptr<PeerConnection>>(created);
    auto made = pc_->create_data_channel("ctrl", {});
    if (!std::holds_alternative<std::shared_ptr<DataChannel>>(made)) return nullptr;
    auto channel = std::get<std::shared_ptr<DataChannel>>(made);
    auto offer = pc_->create_offer();
    if (!std::holds_alternative<Description>(offer) || pc_->set_local_description(std::get<Description>(offer))) return nullptr;
    auto answer = werift_->command({{"cmd", "answer"}, {"sdp", std::get<Description>(offer).sdp}});
    if (!answer || !answer->is_string()) return nullptr;
    if (pc_->set_remote_description(Description{DescriptionType::answer, answer->get<std::string>()})) return nullptr;
    auto opened = channel->wait_next_event(30s);
    if (!opened || !std::holds_alternative<ChannelOpened>(*opened)) return nullptr;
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

}  // namespace
}  // namespace molvex_platform::webrtc
