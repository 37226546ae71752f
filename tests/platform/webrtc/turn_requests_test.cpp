// What libnice's relays ask a TURN server for after the Allocate (CreatePermission, Refresh) when
// the server refuses it with 438 Stale Nonce or the way there loses it: a fake server of the test's
// own on loopback.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include "platform/webrtc/impl/ice_transport.hpp"
#include "platform/webrtc/impl/network_thread.hpp"
#include "platform/webrtc/impl/server_gathering.hpp"
#include "tests/platform/webrtc/fake_turn_messages.hpp"

namespace molvex_platform::webrtc {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kRefresh = 0x4;
constexpr std::uint8_t kCreatePermission = 0x8;

// A TURN server (user "u", password "p", realm "molvex.test") that allocates after one 401 with a
// lifetime of 10 s, so libnice refreshes every 5 s (at half the lifetime); it answers a Refresh or CreatePermission with
// 438 and a fresh nonce `refusals[method]` times before each grant (a negative count: for ever).
// Counts each method's requests, retransmissions apart and with them. `lose(method, n)` may have it
// ignore the n-th datagram (from 0) of a method, as if lost on the way there or back. With `forged`,
// that many 438 refusals of the request's method but with transaction IDs of no request go ahead of
// each answer, from the server's own address, as anyone on the way could send them.
class RefusingTurnServer {
 public:
  using Loss = std::function<bool(std::uint8_t method, int n)>;
  explicit RefusingTurnServer(std::map<std::uint8_t, int> refusals, Loss lose = {}, int forged = 0)
      : refusals_(std::move(refusals)), lose_(std::move(lose)), forged_(forged) {
    fd_ = testing::loopback_udp_socket(address_);
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~RefusingTurnServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return thread_.joinable(); }
  std::uint16_t port() const { return ntohs(address_.sin_port); }
  int transactions(std::uint8_t method) const { return counts_[method].transactions.load(); }
  int datagrams(std::uint8_t method) const { return counts_[method].datagrams.load(); }
  int granted(std::uint8_t method) const { return counts_[method].granted.load(); }

 private:
  struct Counts {
    std::atomic<int> transactions{0};
    std::atomic<int> datagrams{0};
    std::atomic<int> granted{0};
  };
  std::vector<std::uint8_t> refusal(const std::uint8_t* request, int code) {
    return testing::turn_refusal(request, code, ++nonce_);
  }
  static std::vector<std::uint8_t> grant(const std::uint8_t* request, const sockaddr_in& from) {
    const bool lasts = request[1] == 0x03 || request[1] == kRefresh;
    return testing::turn_grant(request, from, lasts ? std::optional<std::uint32_t>(10) : std::nullopt);
  }
  void run() {
    std::uint8_t in[2048];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      const ssize_t n = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n < 20 || in[0] != 0x00) continue;
      const std::uint8_t method = in[1];
      if (method != 0x03 && method != kRefresh && method != kCreatePermission) continue;
      Counts& counts = counts_[method];
      if (lose_ && lose_(method, counts.datagrams++)) continue;
      const std::string id(reinterpret_cast<const char*>(in) + 8, 12);
      // A retransmission gets the answer its request got.
      auto known = answers_.find(id);
      if (known == answers_.end()) {
        ++counts.transactions;
        bool granting = false;
        int code = 438;
        if (method == 0x03) {
          granting = ++allocates_ > 1;
          code = 401;
        } else {
          const int refusals = refusals_.count(method) ? refusals_.at(method) : 0;
          granting = refusals >= 0 && refused_[method] >= refusals;
          refused_[method] = granting ? 0 : refused_[method] + 1;
        }
        if (granting) ++counts.granted;
        known = answers_.emplace(id, granting ? grant(in, from) : refusal(in, code)).first;
      }
      for (int i = 0; i < forged_; ++i) {
        std::uint8_t stranger[20];
        std::copy(in, in + 20, stranger);
        for (int b = 8; b < 20; ++b) stranger[b] = static_cast<std::uint8_t>(random_());
        const auto forgery = refusal(stranger, 438);
        ::sendto(fd_, forgery.data(), forgery.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
      }
      ::sendto(fd_, known->second.data(), known->second.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
    }
  }

  const std::map<std::uint8_t, int> refusals_;
  const Loss lose_;
  const int forged_;
  std::mt19937 random_{1853};
  int fd_ = -1;
  sockaddr_in address_{};
  // Server thread only.
  int nonce_ = 0;
  int allocates_ = 0;
  std::map<std::uint8_t, int> refused_;
  std::map<std::string, std::vector<std::uint8_t>> answers_;
  std::array<Counts, 16> counts_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One agent with only its relay, checking a peer that never answers: libnice asks the server for
// a permission to reach it, and refreshes the allocation every 5 s.
struct RelayAgent {
  explicit RelayAgent(std::uint16_t server_port) : thread("test-turn-refusal") {
    IceSettings settings;
    settings.controlling = true;
    settings.local_addresses = {"127.0.0.1"};
    settings.force_relay = true;
    settings.servers.relays = {{{"127.0.0.1", server_port}, "u", "p"}};
    IceCallbacks callbacks;
    callbacks.on_candidate = [this](std::string c) {
      std::lock_guard lock(mutex);
      if (c.find(" typ relay") != std::string::npos) relayed = true;
      cv.notify_all();
    };
    thread.call([&] {
      ice = std::make_unique<IceTransport>(thread, std::move(settings), std::move(callbacks));
      EXPECT_TRUE(ice->start());
    });
  }
  ~RelayAgent() {
    thread.call([&] { ice.reset(); });
  }
  bool wait_relayed() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 20s, [&] { return relayed; });
  }
  void check_a_silent_peer() {
    thread.call([&] {
      EXPECT_TRUE(ice->set_remote_credentials({"peer", "peerpasswordpeerpassword"}));
      EXPECT_EQ(ice->add_remote_candidate("candidate:1 1 udp 2130706431 127.0.0.1 9 typ host"),
                RemoteCandidateResult::added);
    });
  }
  std::size_t requests_given_up() {
    return *thread.call([&] { return ice->turn_requests_given_up(); });
  }
  std::size_t servers_given_up() {
    return *thread.call([&] { return ice->turn_servers_given_up(); });
  }

  NetworkThread thread;
  std::unique_ptr<IceTransport> ice;
  std::mutex mutex;
  std::condition_variable cv;
  bool relayed = false;
};

// Waits, a second at a time for at most `limit`, until a count stops growing.
template <class Count>
bool settles(Count count, std::chrono::seconds limit) {
  for (auto waited = 0s; waited < limit; waited += 1s) {
    const int before = count();
    std::this_thread::sleep_for(1s);
    if (count() == before) return true;
  }
  return false;
}

TEST(TurnRequests, AServerRefusingPermissionsAndRefreshesForeverGetsFewRequests) {
  RefusingTurnServer server({{kRefresh, -1}, {kCreatePermission, -1}});
  ASSERT_TRUE(server.ok());
  RelayAgent agent(server.port());
  ASSERT_TRUE(agent.wait_relayed());
  agent.check_a_silent_peer();
  // Unbounded, libnice answers each refusal with a new request at once, for the whole session;
  // capped, the last one is only retransmitted, as an unanswered request is. The watch sees only
  // the refusals at the head of the queue when it looks, so the loop runs a few dozen requests at
  // most before it is caught. The first Refresh goes 5 s after the allocation.
  for (const auto method : {kCreatePermission, kRefresh}) {
    SCOPED_TRACE(method == kRefresh ? "Refresh" : "CreatePermission");
    for (auto waited = 0ms; server.transactions(method) == 0 && waited < 20s; waited += 100ms) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(settles([&] { return server.transactions(method); }, 60s)) << server.transactions(method);
    EXPECT_GE(server.transactions(method), kTurnRequestRefusalsMax + 1);
    EXPECT_LE(server.transactions(method), 20 * (kTurnRequestRefusalsMax + 1));
  }
  const int permissions = server.datagrams(kCreatePermission);
  const int refreshes = server.datagrams(kRefresh);
  std::this_thread::sleep_for(3s);
  EXPECT_LE(server.datagrams(kCreatePermission) - permissions, 3) << "only retransmissions, seconds apart";
  EXPECT_LE(server.datagrams(kRefresh) - refreshes, 6) << "only retransmissions, seconds apart";
  EXPECT_EQ(agent.requests_given_up(), 2u);
}

// What an honest server does is left alone: a stale nonce before each grant, over refresh after
// refresh, adds up past the limit but never comes in a row.
TEST(TurnRequests, AServerWhoseNonceGoesStaleBeforeEachGrantIsNeverGivenUp) {
  struct Case {
    const char* name;
    int refusals;
  };
  const Case cases[] = {
      {"one stale nonce before each grant", 1},
      {"as many in a row as allowed", kTurnRequestRefusalsMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefusingTurnServer server({{kRefresh, c.refusals}, {kCreatePermission, c.refusals}});
    ASSERT_TRUE(server.ok());
    RelayAgent agent(server.port());
    ASSERT_TRUE(agent.wait_relayed());
    agent.check_a_silent_peer();
    // Three refreshes granted, each after its refusals: one more run of them than the limit.
    const auto until = std::chrono::steady_clock::now() + 40s;
    while (server.granted(kRefresh) < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
    EXPECT_GE(server.granted(kRefresh), 3);
    EXPECT_GE(server.granted(kCreatePermission), 1);
    EXPECT_EQ(agent.requests_given_up(), 0u);
  }
}

// Refusals forged from the server's own address, six of the request's own method ahead of each
// genuine answer but with transaction IDs of no request of ours: nothing is given up, the relay is
// gathered, and its refreshes and permission are granted.
TEST(TurnRequests, ForgedRefusalsWithForeignTransactionIdsChangeNothing) {
  RefusingTurnServer server({}, {}, 6);
  ASSERT_TRUE(server.ok());
  RelayAgent agent(server.port());
  ASSERT_TRUE(agent.wait_relayed()) << "no relay candidate; servers given up: " << agent.servers_given_up();
  agent.check_a_silent_peer();
  const auto until = std::chrono::steady_clock::now() + 30s;
  while ((server.granted(kRefresh) < 2 || server.granted(kCreatePermission) < 1) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(server.granted(kRefresh), 2);
  EXPECT_GE(server.granted(kCreatePermission), 1);
  EXPECT_EQ(server.transactions(kRefresh), server.granted(kRefresh)) << "a Refresh given up";
  EXPECT_EQ(agent.servers_given_up(), 0u);
  EXPECT_EQ(agent.requests_given_up(), 0u);
}

// A relay stays up when its refreshes lose datagrams: libnice sends a Refresh as many times as
// its agent says when the Refresh starts (the count connectivity checks use), not the three its
// TURN socket gives CreatePermission and ChannelBind.
TEST(TurnRequests, RefreshesThroughALossyWayToTheServerAreGranted) {
  struct Case {
    const char* name;
    RefusingTurnServer::Loss lose;
  };
  const Case cases[] = {
      {"every other Refresh datagram", [](std::uint8_t method, int n) { return method == kRefresh && n % 2 == 1; }},
      {"three of every four", [](std::uint8_t method, int n) { return method == kRefresh && n % 4 != 3; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefusingTurnServer server({}, c.lose);
    ASSERT_TRUE(server.ok());
    RelayAgent agent(server.port());
    ASSERT_TRUE(agent.wait_relayed());
    // Three refreshes, 5 s apart, each needing up to four sends.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (server.granted(kRefresh) < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
    EXPECT_GE(server.granted(kRefresh), 3) << server.datagrams(kRefresh) << " Refresh datagrams";
    EXPECT_EQ(server.transactions(kRefresh), server.granted(kRefresh)) << "a Refresh that gave up starts no other";
  }
}

}  // namespace
}  // namespace molvex_platform::webrtc
