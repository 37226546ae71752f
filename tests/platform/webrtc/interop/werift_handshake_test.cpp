// The DTLS handshake against werift (an independent TypeScript WebRTC stack), in both roles, each
// side in its own network namespace (with-namespaces): forged datagrams from werift's address reach
// us during the handshake (sent from a raw socket in werift's namespace), or our test hook loses
// datagrams at random. Every handshake must complete: the forged shapes within 2 s each (the bound
// is 5 s for a loaded two-core machine; the times are printed). With MOLVEX_HANDSHAKE_TRACE set,
// what crossed is printed for every handshake, not only for one that failed.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <string>

#include "platform/webrtc/impl/certificate.hpp"
#include "platform/webrtc/peer_connection.hpp"
#include "tests/platform/webrtc/dtls_forgeries.hpp"
#include "tests/platform/webrtc/interop/chromium_process.hpp"
#include "tests/platform/webrtc/interop/spoofed_udp.hpp"

namespace molvex_platform::webrtc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using testing::Datagram;

// Which DTLS role our end takes: the server when we offer (werift answers a=setup:active).
enum class DtlsSide { client, server };

// What one handshake meets: `forged`, from werift's address, just before each of the first
// `forged_count` DTLS datagrams werift sends us; each datagram either way lost with `loss`; or the
// first `lose_our_finished` datagrams we send that carry our Finished lost.
struct Trial {
  const Datagram* forged = nullptr;
  int forged_count = 5;
  // The forged datagrams go from werift's first connectivity check on, one with each datagram we
  // receive, instead of only before werift's DTLS datagrams.
  bool from_first_check = false;
  double loss = 0;
  std::uint32_t seed = 1;
  int lose_our_finished = 0;
};

// A datagram with a sealed handshake record in it: the Finished of a flight.
bool carries_finished(std::span<const std::uint8_t> b) {
  while (b.size() >= 13) {
    const std::size_t length = std::size_t{b[11]} << 8 | b[12];
    if (b.size() - 13 < length) return false;
    if (b[0] == 22 && (b[3] << 8 | b[4]) == 1) return true;
    b = b.subspan(13 + length);
  }
  return false;
}

struct Outcome {
  std::optional<Clock::duration> took;  // first DTLS datagram to our "connected"
  bool failed = false;
};

// The hook's view of one handshake; the hook runs on our network thread and on sending threads.
struct HookState {
  std::mutex mutex;
  std::mt19937 random;
  Trial trial;
  const testing::SpoofedUdp* spoofer = nullptr;
  std::string our_address, werift_address;
  std::uint16_t our_port = 0, werift_port = 0;
  int forged_sent = 0;
  int finished_lost = 0;
  std::optional<Clock::time_point> first_dtls;
  std::optional<Clock::time_point> werift_connected;  // werift's DTLS transport "connected"
  std::condition_variable werift_up;
  std::vector<std::string> trace;  // the DTLS datagrams either way, told when a handshake fails
};

std::uint16_t candidate_port(const std::string& candidate, const std::string& address) {
  // "candidate:<foundation> <component> udp <priority> <address> <port> typ host ..."
  std::smatch m;
  static const std::regex pattern(R"(candidate:\S+ \d+ udp \d+ (\S+) (\d+) typ)", std::regex::icase);
  if (!std::regex_search(candidate, m, pattern) || m[1] != address) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[2]));
}

class WeriftHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* ns = std::getenv("MOLVEX_TEST_NETNS_B");
    const char* peer = std::getenv("MOLVEX_TEST_WERIFT_PEER");
    if (ns == nullptr || peer == nullptr) GTEST_SKIP() << "run under interop/with-namespaces";
    std::string script(peer);
    script = script.substr(0, script.rfind('/')) + "/werift_handshake_peer.js";
    setenv("MOLVEX_TEST_WERIFT_HANDSHAKE_PEER", script.c_str(), 1);
    werift_ = std::make_unique<testing::ChromiumProcess>([this](const Json& m) { on_event(m); },
                                                         "MOLVEX_TEST_WERIFT_HANDSHAKE_PEER");
    ASSERT_TRUE(werift_->started());
    ASSERT_TRUE(werift_->wait_ready(60s)) << werift_->last_error();
    spoofer_ = std::make_unique<testing::SpoofedUdp>(ns);
    ASSERT_TRUE(spoofer_->valid()) << "no raw socket in the peer's namespace";
    our_address_ = std::getenv("MOLVEX_TEST_ADDR_A");
    werift_address_ = std::getenv("MOLVEX_TEST_ADDR_B");
  }
  void TearDown() override { werift_.reset(); }

  // One handshake with a fresh connection at both ends; we are the DTLS server when we offer.
  Outcome handshake(DtlsSide we_are, const Trial& trial) {
    auto hook_state = std::make_shared<HookState>();
    hook_state->trial = trial;
    hook_state->random.seed(trial.seed);
    hook_state->spoofer = spoofer_.get();
    hook_state->our_address = our_address_;
    hook_state->werift_address = werift_address_;
    const std::string name = "pc" + std::to_string(++serial_);

    Configuration config;
    config.local_addresses = {our_address_};
    config.media.data_channel = true;
    config.media.receive_video = false;
    config.packet_hook = [hook_state](PacketDirection d, std::span<const std::uint8_t> b) {
      const bool dtls = !b.empty() && b[0] >= 20 && b[0] <= 63;
      std::lock_guard lock(hook_state->mutex);
      PacketVerdict verdict;
      if (dtls && !hook_state->first_dtls) hook_state->first_dtls = Clock::now();
      const Trial& t = hook_state->trial;
      if (d == PacketDirection::receive && t.forged != nullptr && (dtls || t.from_first_check)) {
        const bool forging = hook_state->forged_sent < t.forged_count;
        if (forging && hook_state->werift_port != 0 && hook_state->our_port != 0) {
          ++hook_state->forged_sent;
          hook_state->spoofer->send(hook_state->werift_address, hook_state->werift_port, hook_state->our_address,
                                    hook_state->our_port, *t.forged);
        }
        // Every genuine datagram waits a little, in order, so the forged one is read first.
        if (dtls && (forging || !t.from_first_check)) verdict.delay_ms = 20;
      }
      if (t.loss > 0 && std::uniform_real_distribution<double>(0, 1)(hook_state->random) < t.loss) verdict.drop = true;
      if (d == PacketDirection::send && hook_state->finished_lost < t.lose_our_finished && carries_finished(b)) {
        ++hook_state->finished_lost;
        verdict.drop = true;
      }
      if (dtls && hook_state->trace.size() < 200) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *hook_state->first_dtls).count();
        hook_state->trace.push_back(std::to_string(ms) + " ms " + (d == PacketDirection::send ? "sent" : "received") +
                                    (verdict.drop ? " (lost)" : "") + ":" + testing::describe_datagram(b));
      }
      return verdict;
    };

    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Clock::time_point> connected;
    bool failed = false;
    PeerConnectionCallbacks callbacks;
    callbacks.on_candidate = [this, name, hook_state](const IceCandidate& c) {
      if (std::uint16_t port = candidate_port(c.candidate, hook_state->our_address)) {
        std::lock_guard lock(hook_state->mutex);
        hook_state->our_port = port;
      }
      werift_->send({{"cmd", "candidate"}, {"pc", name},
                     {"candidate", {{"candidate", c.candidate}, {"sdpMid", c.sdp_mid}, {"sdpMLineIndex", 0}}}});
    };
    callbacks.on_state = [&](PeerConnectionState s) {
      std::lock_guard lock(mutex);
      if (s == PeerConnectionState::connected && !connected) connected = Clock::now();
      if (s == PeerConnectionState::failed) failed = true;
      cv.notify_all();
    };
    auto created = PeerConnection::create(std::move(config), std::move(callbacks));
    if (!std::holds_alternative<std::shared_ptr<PeerConnection>>(created)) return {};
    auto pc = std::get<std::shared_ptr<PeerConnection>>(created);
    {
      std::lock_guard lock(peers_mutex_);
      peers_[name] = {pc, hook_state};
    }
    bool negotiated = false;
    if (we_are == DtlsSide::server) {
      (void)pc->create_data_channel("ctrl", {});
      auto offer = pc->create_offer();
      if (std::holds_alternative<Description>(offer) && !pc->set_local_description(std::get<Description>(offer))) {
        auto answer = werift_->command({{"cmd", "answer"}, {"pc", name}, {"sdp", std::get<Description>(offer).sdp}});
        negotiated = answer && answer->is_string() &&
                     !pc->set_remote_description(Description{DescriptionType::answer, answer->get<std::string>()});
      }
    } else {
      auto offer = werift_->command({{"cmd", "offer"}, {"pc", name}});
      if (offer && offer->is_string() && !pc->set_remote_description(Description{DescriptionType::offer, offer->get<std::string>()})) {
        auto answer = pc->create_answer();
        negotiated = std::holds_alternative<Description>(answer) &&
                     !pc->set_local_description(std::get<Description>(answer)) &&
                     werift_->command({{"cmd", "remote"}, {"pc", name}, {"sdp", std::get<Description>(answer).sdp}}).has_value();
      }
    }
    Outcome out;
    if (negotiated) {
      // Both ends: as the DTLS server we are done when our last flight leaves, whether werift has
      // it or not. (werift's connection state waits for SCTP as well: its DTLS state is the one.)
      const auto limit = Clock::now() + 20s;
      {
        std::unique_lock lock(mutex);
        cv.wait_until(lock, limit, [&] { return connected || failed; });
        out.failed = failed;
      }
      {
        std::unique_lock lock(hook_state->mutex);
        hook_state->werift_up.wait_until(lock, limit, [&] { return hook_state->werift_connected.has_value(); });
      }
      std::lock_guard lock(mutex);
      std::lock_guard hook_lock(hook_state->mutex);
      if (connected && hook_state->werift_connected && hook_state->first_dtls) {
        out.took = std::max(*connected, *hook_state->werift_connected) - *hook_state->first_dtls;
      }
      if (!out.took || std::getenv("MOLVEX_HANDSHAKE_TRACE") != nullptr) {
        std::printf("%s (we %s connected, werift %s), we are the DTLS %s; what crossed:\n",
                    out.took ? "completed" : failed ? "failed" : "did not complete", connected ? "got" : "never",
                    hook_state->werift_connected ? "got" : "never", we_are == DtlsSide::server ? "server" : "client");
        for (const auto& line : hook_state->trace) std::printf("  %s\n", line.c_str());
      }
    } else {
      ADD_FAILURE() << "negotiation failed: " << werift_->last_error();
    }
    pc->close();
    werift_->command({{"cmd", "close"}, {"pc", name}});
    std::lock_guard lock(peers_mutex_);
    peers_.erase(name);
    return out;
  }

  void on_event(const Json& m) {
    std::shared_ptr<PeerConnection> pc;
    std::shared_ptr<HookState> hook_state;
    {
      std::lock_guard lock(peers_mutex_);
      auto it = peers_.find(m.value("pc", ""));
      if (it == peers_.end()) return;
      pc = it->second.pc;
      hook_state = it->second.hook;
    }
    if (m.value("event", "") == "dtls") {
      {
        std::lock_guard lock(hook_state->mutex);
        const std::string state = m.value("state", "");
        if (hook_state->first_dtls && hook_state->trace.size() < 200) {
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *hook_state->first_dtls).count();
          hook_state->trace.push_back(std::to_string(ms) + " ms werift's DTLS " + state);
        }
        if (state == "connected" && !hook_state->werift_connected) hook_state->werift_connected = Clock::now();
      }
      hook_state->werift_up.notify_all();
      return;
    }
    if (m.value("event", "") != "candidate" || !m["candidate"].is_object()) return;
    IceCandidate c;
    c.candidate = m["candidate"].value("candidate", "");
    c.sdp_mid = m["candidate"].value("sdpMid", "");
    if (std::uint16_t port = candidate_port(c.candidate, werift_address_)) {
      std::lock_guard lock(hook_state->mutex);
      hook_state->werift_port = port;
    }
    pc->add_ice_candidate(c);
  }

  struct Peer {
    std::shared_ptr<PeerConnection> pc;
    std::shared_ptr<HookState> hook;
  };
  std::unique_ptr<testing::ChromiumProcess> werift_;
  std::unique_ptr<testing::SpoofedUdp> spoofer_;
  std::string our_address_, werift_address_;
  std::mutex peers_mutex_;
  std::map<std::string, Peer> peers_;
  int serial_ = 0;
};

std::string describe(const Outcome& o) {
  if (o.failed) return "failed";
  if (!o.took) return "did not complete";
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*o.took).count()) + " ms";
}

const char* role_name(DtlsSide r) { return r == DtlsSide::server ? "server" : "client"; }

// The forged-record table: five of each shape from werift's address while the handshake runs.
TEST_F(WeriftHandshake, ForgedDatagramsFromThePeersAddressInBothRoles) {
  const auto all = testing::handshake_forgeries();
  const std::vector<std::string> table = {
      "epoch-1 alert, 2 bytes", "epoch-1 handshake, 2 bytes", "epoch-1 application data, 2 bytes",
      "content type 25", "heartbeat request", "80 random bytes as an epoch-0 handshake record",
      "epoch-0 Finished header (message_seq 1)", "epoch-0 Finished header (message_seq 2)",
      "epoch-0 Finished header (message_seq 5)", "ClientHello header on random bytes",
      "ClientHello fragment claiming 300 bytes", "14-byte ChangeCipherSpec", "epoch-0 plaintext fatal alert"};
  for (DtlsSide we : {DtlsSide::server, DtlsSide::client}) {
    for (const auto& name : table) {
      auto shape = std::find_if(all.begin(), all.end(), [&](const auto& s) { return s.name == name; });
      ASSERT_NE(shape, all.end()) << name;
      Trial trial;
      trial.forged = &shape->datagram;
      Outcome o = handshake(we, trial);
      std::printf("forged %-48s we are the %s: %s\n", name.c_str(), role_name(we), describe(o).c_str());
      EXPECT_TRUE(o.took && *o.took < 5s) << name << ", we are the DTLS " << role_name(we) << ": " << describe(o);
    }
  }
}

// The handshake-forgery table: well-formed messages (a HelloVerifyRequest with a 32-byte cookie, a
// ServerHello, a Certificate at message_seq 1, 2 or 3, a ClientHello) and a stranger's real
// certificate, five copies of each from werift's address, from its first connectivity check on.
// Before, the HelloVerifyRequest and the ServerHello stalled us as client until our retransmissions
// ran out, the Certificates ended the handshake in both roles and the ClientHello stalled us as
// server.
TEST_F(WeriftHandshake, WellFormedForgeriesFromTheFirstConnectivityCheckInBothRoles) {
  static const auto stranger = Certificate::generate();
  unsigned char* der = nullptr;
  const int length = i2d_X509(stranger->x509(), &der);
  const Datagram stranger_der(der, der + std::max(length, 0));
  OPENSSL_free(der);
  const auto all = testing::well_formed_forgeries(stranger_der);
  const std::vector<std::string> table = {
      "HelloVerifyRequest (message_seq 0, 32-byte cookie)", "ServerHello (message_seq 0)",
      "Certificate (message_seq 1), not DER", "Certificate (message_seq 2), not DER",
      "Certificate (message_seq 3), not DER", "ClientHello (message_seq 0)", "a stranger's Certificate (message_seq 1)"};
  for (DtlsSide we : {DtlsSide::server, DtlsSide::client}) {
    for (const auto& name : table) {
      auto shape = std::find_if(all.begin(), all.end(), [&](const auto& s) { return s.name == name; });
      ASSERT_NE(shape, all.end()) << name;
      Trial trial;
      trial.forged = &shape->datagram;
      trial.from_first_check = true;
      Outcome o = handshake(we, trial);
      std::printf("5 x %-52s we are the %s: %s\n", name.c_str(), role_name(we), describe(o).c_str());
      EXPECT_TRUE(o.took && *o.took < 5s) << name << ", we are the DTLS " << role_name(we) << ": " << describe(o);
    }
  }
}

// Our flight with the Finished lost once, then twice. As the server that flight is the last: werift
// repeats its own flight byte for byte, which OpenSSL drops as a replay, so only our answer to the
// repeat brings the handshake to an end (before, neither end moved again).
TEST_F(WeriftHandshake, OurFinishedFlightLostInBothRoles) {
  for (DtlsSide we : {DtlsSide::server, DtlsSide::client}) {
    for (int lost : {1, 2}) {
      Trial trial;
      trial.lose_our_finished = lost;
      Outcome o = handshake(we, trial);
      std::printf("our Finished lost %d times, we are the %s: %s\n", lost, role_name(we), describe(o).c_str());
      EXPECT_TRUE(o.took && *o.took < 5s) << lost << " lost, we are the DTLS " << role_name(we) << ": " << describe(o);
    }
  }
}

// Random loss of every datagram either way (the handshake's and everything after it): every
// handshake completes, each within 15 s (a loaded machine's bound; the figures are printed).
TEST_F(WeriftHandshake, HandshakesCompleteUnderRandomLossInBothRoles) {
  int runs = 8;
  if (const char* n = std::getenv("MOLVEX_HANDSHAKE_RUNS")) runs = std::max(1, std::atoi(n));
  for (double loss : {0.10, 0.20}) {
    for (DtlsSide we : {DtlsSide::server, DtlsSide::client}) {
      std::vector<double> seconds;
      int completed = 0;
      for (int i = 0; i < runs; ++i) {
        Trial trial;
        trial.loss = loss;
        trial.seed = static_cast<std::uint32_t>(1000 * loss + i + (we == DtlsSide::client ? 500 : 0));
        Outcome o = handshake(we, trial);
        if (o.took && *o.took < 15s) ++completed;
        seconds.push_back(o.took ? std::chrono::duration<double>(*o.took).count() : 99.0);
      }
      std::sort(seconds.begin(), seconds.end());
      auto at = [&](double q) { return seconds[std::min(seconds.size() - 1, static_cast<std::size_t>(q * seconds.size()))]; };
      std::printf("loss %.0f%%, we are the %s: %d of %d within 15 s; median %.2f s, p95 %.2f s, max %.2f s\n",
                  loss * 100, role_name(we), completed, runs, at(0.5), at(0.95), seconds.back());
      EXPECT_EQ(completed, runs) << "loss " << loss * 100 << " %, we are the DTLS " << role_name(we);
    }
  }
}

}  // namespace
}  // namespace molvex_platform::webrtc
