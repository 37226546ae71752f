// The DTLS handshake against forged records and lost datagrams: our layer against itself over
// memory links, many handshakes at once on one network thread.
#include "platform/webrtc/impl/dtls_transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/webrtc/dtls_forgeries.hpp"
#include "tests/platform/webrtc/memory_link.hpp"

namespace molvex_platform::webrtc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Datagram;

struct HandshakeEnd {
  std::unique_ptr<testing::MemoryEnd> wire;
  std::unique_ptr<DtlsTransport> dtls;
  DtlsState state = DtlsState::new_;
  int received = 0;  // datagrams that reached this end
};

struct HandshakePair {
  HandshakeEnd client, server;
  Clock::time_point started;
  std::optional<Clock::duration> took;  // until both ends were connected
  bool failed = false;
};

// What happens on the memory links: a datagram lost on its way, or a forged one that reaches an end
// just before the genuine datagram number `index` (0: the first) does.
struct LinkPolicy {
  std::function<bool(int pair, DtlsRole sender)> lose;
  std::function<const Datagram*(int pair, DtlsRole receiver, int index)> forged_before;
};

// Runs `count` handshakes, `at_once` at a time on one network thread, and waits for each batch to end
// (both ends connected, or either failed) for at most `limit`; a handshake still going then has no
// `took` and is not failed: a stall.
std::vector<HandshakePair> run_handshakes(int count, const LinkPolicy& policy, Clock::duration limit, int at_once = 16) {
  static const auto client_cert = Certificate::generate();
  static const auto server_cert = Certificate::generate();
  NetworkThread thread("test-handshakes");
  std::vector<HandshakePair> pairs(static_cast<std::size_t>(count));
  for (int first = 0; first < count; first += at_once) {
    const int last = std::min(count, first + at_once);
    thread.call([&] {
      for (int i = first; i < last; ++i) {
        HandshakePair& pair = pairs[static_cast<std::size_t>(i)];
        for (HandshakeEnd* end : {&pair.client, &pair.server}) end->wire = std::make_unique<testing::MemoryEnd>(thread);
        pair.client.wire->connect(pair.server.wire.get());
        pair.server.wire->connect(pair.client.wire.get());
        auto make = [&, i](HandshakeEnd& end, DtlsRole role, const std::string& expects) {
          DtlsCallbacks callbacks;
          callbacks.on_state = [&pair, &end](DtlsState s) {
            end.state = s;
            if (s == DtlsState::failed) pair.failed = true;
            if (pair.client.state == DtlsState::connected && pair.server.state == DtlsState::connected && !pair.took) {
              pair.took = Clock::now() - pair.started;
            }
          };
          end.dtls = std::make_unique<DtlsTransport>(thread, *end.wire,
                                                     role == DtlsRole::client ? client_cert : server_cert, role,
                                                     [expects](std::string_view fp) { return fp == expects; }, callbacks);
          end.wire->tamper = [&policy, i, role](std::vector<std::uint8_t>& datagram) {
            if (policy.lose && policy.lose(i, role)) datagram.clear();
          };
          end.wire->set_receiver([&policy, &end, i, role](Bytes datagram) {
            if (!end.dtls) return;  // a datagram still on its way when the batch ended
            if (policy.forged_before) {
              if (const Datagram* forged = policy.forged_before(i, role, end.received)) end.dtls->receive(*forged);
            }
            ++end.received;
            end.dtls->receive(datagram);
          });
        };
        make(pair.client, DtlsRole::client, server_cert->fingerprint());
        make(pair.server, DtlsRole::server, client_cert->fingerprint());
      }
      for (int i = first; i < last; ++i) {
        pairs[static_cast<std::size_t>(i)].started = Clock::now();
        pairs[static_cast<std::size_t>(i)].client.dtls->start(30000);
      }
    });
    for (auto end = Clock::now() + limit; Clock::now() < end;) {
      bool settled = *thread.call([&] {
        return std::all_of(pairs.begin() + first, pairs.begin() + last,
                           [](const HandshakePair& p) { return p.took || p.failed; });
      });
      if (settled) break;
      std::this_thread::sleep_for(10ms);
    }
    thread.call([&] {
      for (int i = first; i < last; ++i) {
        pairs[static_cast<std::size_t>(i)].client.dtls.reset();
        pairs[static_cast<std::size_t>(i)].server.dtls.reset();
      }
    });
  }
  return pairs;
}

std::string outcome(const HandshakePair& pair) {
  if (pair.failed) return "failed";
  if (!pair.took) return "stalled";
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*pair.took).count()) + " ms";
}

// Each forged shape reaches the client, then the server, just before one genuine datagram: the
// first, the second, ... past the last of the handshake (the client receives 7, the server 6).
// Every handshake completes. The goal is 2 s each and on an idle machine they take milliseconds;
// the bound is 5 s for a loaded two-core machine, and the slowest is printed. Before the gate, many
// shapes ended the handshake at once or stalled it until its 30 s deadline.
TEST(DtlsHandshakeForgery, EveryShapeBeforeEveryDatagramInBothRoles) {
  constexpr int kPoints = 8;
  const auto shapes = testing::handshake_forgeries();
  for (DtlsRole victim : {DtlsRole::client, DtlsRole::server}) {
    const char* role = victim == DtlsRole::client ? "client" : "server";
    LinkPolicy policy;
    const int count = static_cast<int>(shapes.size()) * kPoints;
    policy.forged_before = [&](int pair, DtlsRole receiver, int index) -> const Datagram* {
      if (receiver != victim || index != pair % kPoints) return nullptr;
      return &shapes[static_cast<std::size_t>(pair / kPoints)].datagram;
    };
    auto pairs = run_handshakes(count, policy, 6s, 8);
    Clock::duration slowest{};
    std::string slowest_case;
    int over_goal = 0;
    for (int i = 0; i < count; ++i) {
      const auto& pair = pairs[static_cast<std::size_t>(i)];
      EXPECT_TRUE(pair.took && *pair.took < 5s)
          << shapes[static_cast<std::size_t>(i / kPoints)].name << ", to the " << role << " before its datagram "
          << i % kPoints << ": " << outcome(pair);
      if (!pair.took || *pair.took >= 2s) ++over_goal;
      if (pair.took && *pair.took > slowest) {
        slowest = *pair.took;
        slowest_case = shapes[static_cast<std::size_t>(i / kPoints)].name + " before datagram " + std::to_string(i % kPoints);
      }
    }
    std::printf("%zu shapes at %d places, forged to the %s: %d of %d over 2 s; the slowest took %lld ms (%s)\n",
                shapes.size(), kPoints, role, over_goal, count,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()),
                slowest_case.c_str());
  }
}

// Each datagram either way lost at random, 10 % and then 20 %: every handshake completes, each
// within 15 s (a bound for a loaded machine; the goal is a p95 of 3 s, and the figures printed are
// what to watch). Before, a lost final flight or a repeat dropped as a replay could
// leave both ends waiting on each other until the deadline.
TEST(DtlsHandshakeLoss, EveryHandshakeCompletesUnderRandomLoss) {
  constexpr int kHandshakes = 40;
  for (double loss : {0.10, 0.20}) {
    std::mt19937 random(static_cast<std::uint32_t>(loss * 1000));
    LinkPolicy policy;
    policy.lose = [&](int, DtlsRole) { return std::uniform_real_distribution<double>(0, 1)(random) < loss; };
    auto pairs = run_handshakes(kHandshakes, policy, 16s, 8);
    std::vector<double> seconds;
    int completed = 0;
    for (const auto& pair : pairs) {
      if (pair.took && *pair.took < 15s) ++completed;
      seconds.push_back(pair.took ? std::chrono::duration<double>(*pair.took).count() : 99);
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("loss %.0f %%: %d of %d handshakes within 15 s; median %.2f s, p95 %.2f s, slowest %.2f s\n",
                loss * 100, completed, kHandshakes, seconds[seconds.size() / 2], seconds[seconds.size() * 95 / 100],
                seconds.back());
    EXPECT_EQ(completed, kHandshakes) << "loss " << loss * 100 << " %";
  }
}

}  // namespace
}  // namespace molvex_platform::webrtc
