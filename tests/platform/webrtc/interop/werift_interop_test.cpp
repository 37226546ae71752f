// Our peer connection against werift, an independent TypeScript WebRTC stack, each in its own
// network namespace joined by a veth pair (with-namespaces): we offer a data channel, werift
// answers and sends bursts of small messages, which must all arrive without a stall.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>

#include "core/base/log.hpp"
#include "platform/webrtc/peer_connection.hpp"
#include "platform/webrtc/testing/loopback_pair.hpp"
#include "tests/platform/webrtc/interop/chromium_process.hpp"

namespace molvex_platform::webrtc {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// What happened on the way to the channel, for a connection that did not come up: the DTLS
// handshake messages each side sent (the hook sees every datagram but STUN) and the state changes,
// each with its time since the offer. Tells which side stopped, at which flight.
class Timeline {
 public:
  void note(std::string what) {
    std::lock_guard lock(mutex_);
    if (entries_.size() < kMaxEntries) entries_.push_back(fmt_ms() + " " + std::move(what));
    else ++left_out_;
  }
  // One datagram: its DTLS handshake messages (epoch 0 by name, later epochs as "encrypted"),
  // alerts and change-cipher-spec by name; the first application data of each side once.
  void datagram(PacketDirection d, std::span<const std::uint8_t> b) {
    const char* who = d == PacketDirection::send ? "we sent" : "werift sent";
    std::string parts;
    while (b.size() >= 13) {
      const unsigned type = b[0], epoch = b[3] << 8 | b[4], length = b[11] << 8 | b[12];
      if (type < 20 || type > 63 || b.size() < 13u + length) break;
      if (type == 22) parts += epoch == 0 && length > 0 ? std::string(" ") + handshake_name(b[13]) : std::string(" encrypted-handshake");
      else if (type == 20) parts += " ChangeCipherSpec";
      else if (type == 21) parts += " alert";
      else if (type == 23) {
        std::atomic<bool>& seen = d == PacketDirection::send ? sent_data_ : received_data_;
        if (!seen.exchange(true)) parts += " first-application-data";
      }
      b = b.subspan(13u + length);
    }
    if (!parts.empty()) note(std::string(who) + ":" + parts);
  }
  // A fresh connection's timeline starts from nothing.
  void restart() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    left_out_ = 0;
    start_ = std::chrono::steady_clock::now();
    sent_data_ = received_data_ = false;
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& e : entries_) out += "\n  " + e;
    if (left_out_ > 0) out += "\n  (" + std::to_string(left_out_) + " more)";
    return out;
  }

 private:
  static constexpr std::size_t kMaxEntries = 120;
  static const char* handshake_name(std::uint8_t t) {
    switch (t) {
      case 1: return "ClientHello";
      case 2: return "ServerHello";
      case 3: return "HelloVerifyRequest";
      case 11: return "Certificate";
      case 12: return "ServerKeyExchange";
      case 13: return "CertificateRequest";
      case 14: return "ServerHelloDone";
      case 15: return "CertificateVerify";
      case 16: return "ClientKeyExchange";
      case 20: return "Finished";
      default: return "handshake";
    }
  }
  std::string fmt_ms() const {  // under mutex_
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
    return "+" + std::to_string(ms) + " ms";
  }
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::mutex mutex_;
  std::vector<std::string> entries_;
  std::size_t left_out_ = 0;
  std::atomic<bool> sent_data_{false}, received_data_{false};
};

std::filesystem::path g_log_path;

class WeriftInterop : public ::testing::Test {
 protected:
  // Our layer's own lines (ICE and DTLS at debug) go to a file, shown when the connection fails.
  static void SetUpTestSuite() {
    g_log_path = std::filesystem::temp_directory_path() / ("molvex-werift-" + std::to_string(::getpid()) + ".log");
    molvex_core::log::LoggerConfig config;
    config.path = g_log_path;
    config.directives = {{"webrtc", molvex_core::log::Level::debug}};
    molvex_core::log::install(std::move(config));
  }
  static void TearDownTestSuite() { std::filesystem::remove(g_log_path); }
  static std::string log_tail(std::size_t lines) {
    molvex_core::log::flush();
    std::ifstream in(g_log_path);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    std::string out;
    for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += "\n  " + all[i];
    return out;
  }
  // Why connect() gave none, with the timeline and our log's last lines.
  std::string why_not_up() {
    return why_ + "\nwhat happened:" + timeline_.text() + "\nour log:" + log_tail(40) + "\nwerift: " + werift_->last_error();
  }

  void SetUp() override {
    if (std::getenv("MOLVEX_TEST_NETNS_B") == nullptr) GTEST_SKIP() << "run under interop/with-namespaces";
    werift_ = std::make_unique<testing::ChromiumProcess>([this](const Json& m) { on_event(m); },
                                                         "MOLVEX_TEST_WERIFT_PEER");
    ASSERT_TRUE(werift_->started());
    // Node loading werift takes seconds on an idle machine and far longer on a loaded one.
    ASSERT_TRUE(werift_->wait_ready(120s)) << werift_->last_error();
  }
  void TearDown() override {
    if (pc_) pc_->close();
    werift_.reset();
    pc_.reset();
  }

  enum class Offerer { us, werift };

  // One channel "ctrl", with `hook` watching our datagrams: we offer it and werift answers, or werift
  // offers it and we answer. The channel, open at both ends, or null (why_ says why).
  std::shared_ptr<DataChannel> connect(PacketHook hook, Offerer offerer = Offerer::us) {
    timeline_.restart();
    Configuration c;
    c.packet_hook = [this, hook = std::move(hook)](PacketDirection d, std::span<const std::uint8_t> b) {
      PacketVerdict verdict = hook ? hook(d, b) : PacketVerdict{};
      if (!verdict.drop) timeline_.datagram(d, b);
      return verdict;
    };
    c.local_addresses = {std::getenv("MOLVEX_TEST_ADDR_A")};
    c.media.data_channel = true;
    c.media.receive_video = false;
    PeerConnectionCallbacks cb;
    cb.on_state = [this](PeerConnectionState state) { timeline_.note("our connection " + std::string(to_string(state))); };
    cb.on_ice_state = [this](IceConnectionState state) { timeline_.note("our ICE " + std::string(to_string(state))); };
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
    if (!std::holds_alternative<std::shared_ptr<PeerConnection>>(created)) return fail("no peer connection");
    pc_ = std::get<std::shared_ptr<PeerConnection>>(created);
    std::shared_ptr<DataChannel> channel;
    // werift gathers its candidates before it answers or offers: 6 s on a lightly loaded machine.
    // Then ICE, DTLS (which fails by itself after 30 s) and the channel's own open.
    if (offerer == Offerer::us) {
      auto made = pc_->create_data_channel("ctrl", {});
      if (!std::holds_alternative<std::shared_ptr<DataChannel>>(made)) return fail("no data channel");
      channel = std::get<std::shared_ptr<DataChannel>>(made);
      auto offer = pc_->create_offer();
      if (!std::holds_alternative<Description>(offer) || pc_->set_local_description(std::get<Description>(offer))) {
        return fail("no offer");
      }
      timeline_.note("offer made");
      auto answer = werift_->command({{"cmd", "answer"}, {"sdp", std::get<Description>(offer).sdp}}, 120s);
      if (!answer || !answer->is_string()) return fail("no answer from werift in 120 s");
      timeline_.note("werift answered");
      if (pc_->set_remote_description(Description{DescriptionType::answer, answer->get<std::string>()})) {
        return fail("werift's answer refused");
      }
      auto opened = channel->wait_next_event(60s);
      if (!opened || !std::holds_alternative<ChannelOpened>(*opened)) return fail("our channel not open after 60 s");
    } else {
      auto offer = werift_->command({{"cmd", "offer"}, {"label", "ctrl"}}, 120s);
      if (!offer || !offer->is_string()) return fail("no offer from werift in 120 s");
      timeline_.note("werift offered");
      if (pc_->set_remote_description(Description{DescriptionType::offer, offer->get<std::string>()})) {
        return fail("werift's offer refused");
      }
      auto answer = pc_->create_answer();
      if (!std::holds_alternative<Description>(answer) || pc_->set_local_description(std::get<Description>(answer))) {
        return fail("no answer");
      }
      if (!werift_->command({{"cmd", "accept"}, {"sdp", std::get<Description>(answer).sdp}}, 60s)) {
        return fail("werift did not take our answer in 60 s");
      }
      timeline_.note("werift took our answer");
      if (theirs.wait_for(60s) != std::future_status::ready) return fail("werift's channel not announced after 60 s");
      channel = theirs.get();
    }
    timeline_.note("our channel open");
    std::cout << "connected:" << timeline_.text() << "\n";
    for (int i = 0; i < 100; ++i) {
      auto list = werift_->command({{"cmd", "channels"}});
      if (list && list->is_array() && std::find(list->begin(), list->end(), "ctrl") != list->end()) return channel;
      std::this_thread::sleep_for(100ms);
    }
    return fail("werift has no channel \"ctrl\" 10 s after ours opened");
  }
  std::shared_ptr<DataChannel> fail(std::string why) {
    why_ = std::move(why);
    return nullptr;
  }

  void on_event(const Json& m) {
    if (m.value("event", "") == "state") timeline_.note("werift's connection " + m.value("state", ""));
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
  Timeline timeline_;
  std::string why_;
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
  // Application-data records each way, for a burst that stops: werift's that reached us, ours that
  // went and ours the hook dropped.
  std::atomic<unsigned> theirs{0}, ours{0}, dropped{0};
  auto channel = connect([&](PacketDirection d, std::span<const std::uint8_t> b) {
    const bool record = !b.empty() && b[0] == 23;
    if (record && d == PacketDirection::receive) ++theirs;
    const bool drop = record && d == PacketDirection::send && lossy.load() && ++sent % 3 != 0;
    if (record && d == PacketDirection::send) ++(drop ? dropped : ours);
    return PacketVerdict{.drop = drop};
  });
  ASSERT_TRUE(channel) << why_not_up();
  constexpr int kMessages = 1000;
  for (int burst = 0; burst < 3; ++burst) {
    SCOPED_TRACE(burst);
    lossy = true;
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(werift_->command({{"cmd", "send"}, {"label", "ctrl"}, {"count", kMessages}}));
    int next = 0;
    auto last = std::chrono::steady_clock::now();
    unsigned theirs_then = theirs, ours_then = ours, dropped_then = dropped;
    std::optional<DataChannelEvent> event;
    while (next < kMessages && is_message(event = channel->wait_next_event(10s), next)) {
      ++next;
      last = std::chrono::steady_clock::now();
      theirs_then = theirs, ours_then = ours, dropped_then = dropped;
    }
    lossy = false;
    // A burst that stops says where: what came instead, what crossed the link since the last
    // message, and what werift still held.
    auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
    const auto sctp = werift_->command({{"cmd", "sctp"}}, 5s);
    ASSERT_EQ(next, kMessages) << "after " << seconds(last - began) << " s the next message did not come in 10 s ("
                               << (event ? "something else came" : "nothing came") << "); since the last one werift's records reaching us "
                               << theirs - theirs_then << ", ours sent " << ours - ours_then << " and dropped "
                               << dropped - dropped_then << "; werift's association " << (sctp ? sctp->dump() : "unknown");
    std::cout << "burst " << burst << ": " << seconds(last - began) << " s; werift's association " << (sctp ? sctp->dump() : "unknown") << "\n";
  }
}

// The link goes down for 5 s in the middle of werift's burst (every datagram lost both ways, as
// when the peer is unreachable) and comes back: every text arrives, in order, and so does the
// next burst. Our side turns "disconnected" meanwhile and "connected" again; nothing fails.
TEST_F(WeriftInterop, WeriftsMessagesAllArriveAfterTheLinkWasDownForFiveSeconds) {
  std::atomic<bool> down{false};
  std::atomic<unsigned> lost{0};
  auto channel = connect([&](PacketDirection, std::span<const std::uint8_t>) {
    const bool drop = down.load();
    if (drop) ++lost;
    return PacketVerdict{.drop = drop};
  });
  ASSERT_TRUE(channel) << why_not_up();
  constexpr int kMessages = 1000;
  for (int burst = 0; burst < 2; ++burst) {
    SCOPED_TRACE(burst);
    ASSERT_TRUE(werift_->command({{"cmd", "send"}, {"label", "ctrl"}, {"count", kMessages}}));
    int next = 0;
    std::optional<DataChannelEvent> event;
    std::chrono::steady_clock::time_point up_again{};
    while (next < kMessages) {
      event = channel->wait_next_event(30s);
      if (!is_message(event, next)) break;
      if (++next == 100 && burst == 0) {
        down = true;
        timeline_.note("the link goes down");
        std::this_thread::sleep_for(5s);
        down = false;
        up_again = std::chrono::steady_clock::now();
        timeline_.note("the link is back (" + std::to_string(lost.load()) + " datagrams lost)");
      }
    }
    const auto sctp = werift_->command({{"cmd", "sctp"}}, 5s);
    ASSERT_EQ(next, kMessages) << "the next message did not come in 30 s (" << (event ? "something else came" : "nothing came")
                               << "); werift's association " << (sctp ? sctp->dump() : "unknown") << "\nwhat happened:" << timeline_.text()
                               << "\nour log:" << log_tail(60);
    if (burst == 0) {
      std::cout << "all " << kMessages << " arrived "
                << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - up_again).count()
                << " ms after the link came back; werift's association " << (sctp ? sctp->dump() : "unknown") << "\n";
    }
  }
  const std::string happened = timeline_.text();
  EXPECT_EQ(happened.find("our connection failed"), std::string::npos) << happened;
}

// 1 000 small texts from werift, whichever side offered: each arrives, in order, within seconds
// in both roles (about half a second each here; the same burst once took 6 s when we offered).
TEST_F(WeriftInterop, WeriftsSmallMessagesArriveAsFastWhicheverSideOffers) {
  for (Offerer offerer : {Offerer::us, Offerer::werift}) {
    const char* role = offerer == Offerer::us ? "we offer" : "werift offers";
    SCOPED_TRACE(role);
    auto channel = connect({}, offerer);
    ASSERT_TRUE(channel) << why_not_up();
    constexpr int kMessages = 1000;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(werift_->command({{"cmd", "send"}, {"label", "ctrl"}, {"count", kMessages}}));
    int next = 0;
    // The longest wait between two messages, and after which one: a stall shows as one long gap.
    auto last = start;
    std::chrono::milliseconds longest{0};
    int longest_after = -1;
    while (next < kMessages) {
      auto event = channel->wait_next_event(20s);
      if (event && std::holds_alternative<ChannelOpened>(*event)) continue;  // werift's own channel opens here
      if (!is_message(event, next)) break;
      const auto now = std::chrono::steady_clock::now();
      if (now - last > longest) {
        longest = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
        longest_after = next - 1;
      }
      last = now;
      ++next;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const auto sctp = werift_->command({{"cmd", "sctp"}}, 5s);
    std::ostringstream how;
    how << role << ": " << next << " messages in " << took.count() << " ms, the longest gap " << longest.count()
        << " ms after message " << longest_after << "; werift's association " << (sctp ? sctp->dump() : "unknown");
    EXPECT_EQ(next, kMessages) << how.str();
    // Half a second or so here; a busy two-core machine took 8 s once. A window that stays shut (werift
    // waiting out its retransmission timer again and again) takes far longer.
    EXPECT_LT(took, 20s) << how.str();
    std::cout << how.str() << "\n";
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
