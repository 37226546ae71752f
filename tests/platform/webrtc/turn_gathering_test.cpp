// Gathering relay candidates when the way to the TURN server loses datagrams (coturn on loopback,
// started by tests/tools/with-turn, behind a lossy proxy of the test's own).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include "platform/webrtc/impl/ice_servers.hpp"
#include "platform/webrtc/impl/ice_transport.hpp"
#include "platform/webrtc/impl/network_thread.hpp"
#include "platform/webrtc/impl/server_gathering.hpp"
#include "tests/platform/webrtc/lossy_udp_proxy.hpp"

namespace molvex_platform::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::LossyUdpProxy;
using testing::ProxyDirection;

// One agent gathering relay candidates only, on its own network thread.
struct RelayGatherer {
  explicit RelayGatherer(std::vector<TurnRelay> relays) : thread("test-turn") {
    IceSettings settings;
    settings.controlling = true;
    settings.local_addresses = {"127.0.0.1"};
    settings.force_relay = true;
    settings.servers.relays = std::move(relays);
    IceCallbacks callbacks;
    callbacks.on_candidate = [this](std::string c) {
      std::lock_guard lock(mutex);
      candidates.push_back(std::move(c));
      cv.notify_all();
    };
    callbacks.on_gathering_done = [this] {
      std::lock_guard lock(mutex);
      done = true;
      cv.notify_all();
    };
    thread.call([&] {
      ice = std::make_unique<IceTransport>(thread, std::move(settings), std::move(callbacks));
      EXPECT_TRUE(ice->start());
    });
  }
  ~RelayGatherer() {
    thread.call([&] { ice.reset(); });
  }
  bool has_relay() const {
    for (const auto& c : candidates) {
      if (c.find(" typ relay") != std::string::npos) return true;
    }
    return false;
  }

  NetworkThread thread;
  std::unique_ptr<IceTransport> ice;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> candidates;
  bool done = false;
};

struct TestTurnServer {
  sockaddr_in address{};
  std::string user, pass;
};

std::optional<TestTurnServer> test_turn_server() {
  const char* url = std::getenv("MOLVEX_TEST_TURN_URL");
  if (url == nullptr) return std::nullopt;
  auto parsed = parse_ice_url(url);
  if (!parsed) return std::nullopt;
  TestTurnServer out;
  out.address.sin_family = AF_INET;
  out.address.sin_port = htons(parsed->port);
  inet_pton(AF_INET, parsed->host.c_str(), &out.address.sin_addr);
  out.user = std::getenv("MOLVEX_TEST_TURN_USER");
  out.pass = std::getenv("MOLVEX_TEST_TURN_PASS");
  return out;
}

TEST(TurnGathering, ARelayCandidateComesThroughALossyPath) {
  auto server = test_turn_server();
  if (!server) GTEST_SKIP() << "run under tests/tools/with-turn";
  struct Case {
    const char* name;
    LossyUdpProxy::DropRule drop;
  };
  const Case cases[] = {
      // Every request and every answer needs its resend.
      {"every other datagram each way", testing::every_other},
      // The first request's first three transmissions: all that libnice alone sends of one.
      {"the first three requests", [](ProxyDirection d, std::uint64_t n) { return d == ProxyDirection::to_server && n < 3; }},
      // Each answer only reaches us the fourth time it is asked for.
      {"three of every four answers", [](ProxyDirection d, std::uint64_t n) { return d == ProxyDirection::to_client && n % 4 != 3; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LossyUdpProxy proxy(server->address, c.drop);
    ASSERT_TRUE(proxy.ok());
    RelayGatherer gatherer({{{"127.0.0.1", proxy.port()}, server->user, server->pass}});
    std::unique_lock lock(gatherer.mutex);
    gatherer.cv.wait_for(lock, 30s, [&] { return gatherer.done || gatherer.has_relay(); });
    EXPECT_TRUE(gatherer.has_relay()) << "requests " << proxy.passed(ProxyDirection::to_server) << " passed, "
                                      << proxy.dropped(ProxyDirection::to_server) << " lost; answers "
                                      << proxy.passed(ProxyDirection::to_client) << " passed, "
                                      << proxy.dropped(ProxyDirection::to_client) << " lost";
  }
}

// A TURN server that answers every Allocate with 438 Stale Nonce and a fresh nonce, counting them.
class StaleNonceServer {
 public:
  StaleNonceServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address_;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length) != 0) {
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~StaleNonceServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return thread_.joinable(); }
  std::uint16_t port() const { return ntohs(address_.sin_port); }
  int transactions() const { return transactions_.load(); }  // distinct Allocate requests
  int datagrams() const { return datagrams_.load(); }        // with their retransmissions

 private:
  static void attribute(std::vector<std::uint8_t>& out, std::uint16_t type, std::vector<std::uint8_t> value) {
    out.push_back(type >> 8);
    out.push_back(type & 0xFF);
    out.push_back(value.size() >> 8);
    out.push_back(value.size() & 0xFF);
    out.insert(out.end(), value.begin(), value.end());
    while (out.size() % 4 != 0) out.push_back(0);
  }
  void run() {
    std::uint8_t in[2048];
    int nonce = 0;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      const ssize_t n = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n < 20 || in[0] != 0x00 || in[1] != 0x03) continue;  // an Allocate request
      ++datagrams_;
      const std::string id(reinterpret_cast<const char*>(in) + 8, 12);
      if (id != last_) ++transactions_;
      last_ = id;
      std::vector<std::uint8_t> out{0x01, 0x13, 0, 0};  // Allocate error response
      out.insert(out.end(), in + 4, in + 20);           // cookie and transaction
      const std::string reason = "Stale Nonce";
      std::vector<std::uint8_t> error{0, 0, 4, 38};
      error.insert(error.end(), reason.begin(), reason.end());
      attribute(out, 0x0009, error);
      const std::string realm = "molvex.test";
      attribute(out, 0x0014, {realm.begin(), realm.end()});
      const std::string fresh = "nonce" + std::to_string(++nonce);
      attribute(out, 0x0015, {fresh.begin(), fresh.end()});
      out[2] = static_cast<std::uint8_t>((out.size() - 20) >> 8);
      out[3] = static_cast<std::uint8_t>((out.size() - 20) & 0xFF);
      ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
    }
  }

  int fd_ = -1;
  sockaddr_in address_{};
  std::string last_;  // server thread only
  std::atomic<int> transactions_{0};
  std::atomic<int> datagrams_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(TurnGathering, AServerAnsweringStaleNonceForeverGetsFewAllocates) {
  StaleNonceServer server;
  ASSERT_TRUE(server.ok());
  RelayGatherer gatherer({{{"127.0.0.1", server.port()}, "u", "p"}});
  // Unbounded, libnice sends a new Allocate every few milliseconds; capped, the last one is only
  // retransmitted, as an unanswered request is.
  auto settled = [&] {
    for (int i = 0; i < 100; ++i) {
      const int before = server.transactions();
      std::this_thread::sleep_for(1s);
      if (server.transactions() == before) return true;
    }
    return false;
  };
  ASSERT_TRUE(settled()) << server.transactions() << " Allocate requests";
  EXPECT_LE(server.transactions(), kTurnAllocateRefusalsMax + 1);
  const int datagrams = server.datagrams();
  std::this_thread::sleep_for(3s);
  EXPECT_LE(server.datagrams() - datagrams, 3) << "only retransmissions, seconds apart";
  EXPECT_EQ(*gatherer.thread.call([&] { return gatherer.ice->turn_servers_given_up(); }), 1u);
  std::lock_guard lock(gatherer.mutex);
  EXPECT_FALSE(gatherer.has_relay());
}

}  // namespace
}  // namespace molvex_platform::webrtc
