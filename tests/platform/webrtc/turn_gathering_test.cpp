// Gathering relay candidates when the way to the TURN server loses datagrams (coturn on loopback,
// started by tests/tools/with-turn, behind a lossy proxy of the test's own).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include "platform/webrtc/impl/ice_servers.hpp"
#include "platform/webrtc/impl/ice_transport.hpp"
#include "platform/webrtc/impl/network_thread.hpp"
#include "platform/webrtc/impl/server_gathering.hpp"
#include "tests/platform/webrtc/fake_turn_messages.hpp"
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
  // Each answer reaches us only from the fourth time its request is sent: the first three answers
  // of every transaction are lost, whatever else comes and goes meanwhile.
  const auto answers_from_the_fourth = [] {
    auto answered = std::make_shared<std::map<std::string, int>>();
    return [answered](ProxyDirection d, std::uint64_t, std::span<const std::uint8_t> datagram) {
      if (d != ProxyDirection::to_client || datagram.size() < 20) return false;
      const std::string transaction(datagram.begin() + 8, datagram.begin() + 20);
      return ++(*answered)[transaction] < 4;
    };
  };
  struct Case {
    const char* name;
    LossyUdpProxy::DatagramRule drop;
  };
  const auto by_count = [](LossyUdpProxy::DropRule rule) {
    return [rule](ProxyDirection d, std::uint64_t n, std::span<const std::uint8_t>) { return rule(d, n); };
  };
  const Case cases[] = {
      // Every request and every answer needs its resend.
      {"every other datagram each way", by_count(testing::every_other)},
      // The first request's first three transmissions: all that libnice alone sends of one.
      {"the first three requests", by_count([](ProxyDirection d, std::uint64_t n) { return d == ProxyDirection::to_server && n < 3; })},
      {"the first three answers to every request", answers_from_the_fourth()},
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
                                      << proxy.dropped(ProxyDirection::to_client) << " lost\n"
                                      << proxy.trace();
  }
}

// A TURN server (user "u", password "p") that answers an Allocate with 438 Stale Nonce and a fresh
// nonce `refusals` times, then allocates (a relayed address that relays nothing); counting the
// requests. A negative count refuses for ever.
class StaleNonceServer {
 public:
  explicit StaleNonceServer(int refusals) : refusals_(refusals) {
    fd_ = testing::loopback_udp_socket(address_);
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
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
  std::vector<std::uint8_t> refusal(const std::uint8_t* request) { return testing::turn_refusal(request, 438, ++nonce_); }
  void run() {
    std::uint8_t in[2048];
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
      const bool allocate = refusals_ >= 0 && transactions_ > refusals_;
      auto out = allocate ? testing::turn_grant(in, from, 600) : refusal(in);
      ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
    }
  }

  const int refusals_;
  int fd_ = -1;
  sockaddr_in address_{};
  int nonce_ = 0;      // server thread only
  std::string last_;   // server thread only
  std::atomic<int> transactions_{0};
  std::atomic<int> datagrams_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(TurnGathering, AServerAnsweringStaleNonceForeverGetsFewAllocates) {
  StaleNonceServer server(-1);
  ASSERT_TRUE(server.ok());
  RelayGatherer gatherer({{{"127.0.0.1", server.port()}, "u", "p"}});
  // Unbounded, libnice sends a new Allocate every few milliseconds; capped, the last one is only
  // retransmitted, as an unanswered request is. The cap counts libnice's Allocates: the one after
  // the refusal past the limit goes, and its answer is dropped.
  auto settled = [&] {
    for (int i = 0; i < 100; ++i) {
      const int before = server.transactions();
      std::this_thread::sleep_for(1s);
      if (server.transactions() == before) return true;
    }
    return false;
  };
  ASSERT_TRUE(settled()) << server.transactions() << " Allocate requests";
  EXPECT_LE(server.transactions(), kTurnAllocateRefusalsMax + 2);
  const int datagrams = server.datagrams();
  std::this_thread::sleep_for(3s);
  EXPECT_LE(server.datagrams() - datagrams, 3) << "only retransmissions, seconds apart";
  EXPECT_EQ(*gatherer.thread.call([&] { return gatherer.ice->turn_servers_given_up(); }), 1u);
  std::lock_guard lock(gatherer.mutex);
  EXPECT_FALSE(gatherer.has_relay());
}

// The cap leaves room for what an honest server does: the first request draws a refusal (a 401
// from a real server), and a nonce may go stale a few times more.
TEST(TurnGathering, AServerThatAllocatesAfterAFewStaleNoncesGivesItsRelay) {
  StaleNonceServer server(kTurnAllocateRefusalsMax);
  ASSERT_TRUE(server.ok());
  RelayGatherer gatherer({{{"127.0.0.1", server.port()}, "u", "p"}});
  {
    std::unique_lock lock(gatherer.mutex);
    EXPECT_TRUE(gatherer.cv.wait_for(lock, 20s, [&] { return gatherer.has_relay(); }));
  }
  EXPECT_EQ(server.transactions(), kTurnAllocateRefusalsMax + 1);
  EXPECT_EQ(*gatherer.thread.call([&] { return gatherer.ice->turn_servers_given_up(); }), 0u);
}

}  // namespace
}  // namespace molvex_platform::webrtc
