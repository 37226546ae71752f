// Two of our peer connections on the loopback of a network namespace of their own whose nftables
// drop 10 %, then 20 %, of every UDP datagram as it arrives: STUN, DTLS and SCTP alike, as a lossy
// link does. Every DTLS handshake completes (the figures are printed; the bound is a loaded
// machine's).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/impl/ice_socket_sends.hpp"
#include "platform/webrtc/testing/loopback_pair.hpp"
#include "tests/platform/webrtc/dtls_forgeries.hpp"

namespace molvex_platform::webrtc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::PeerPair;

// Drops `percent` of the UDP datagrams arriving in this namespace (none: `percent` 0).
bool set_udp_loss(int percent) {
  // Deleting the table first makes repeated calls replace the rule rather than add to it, and
  // stderr is silenced for when no table exists yet. The result is the exit status of the last
  // command the script runs.
  std::string script = "nft delete table inet molvex_loss 2>/dev/null;";
  if (percent > 0) {
    // numgen draws 0 to 99 for each UDP datagram and drops it when the value is below percent:
    // with 10, the values 0 to 9 drop one datagram in ten.
    script += " nft add table inet molvex_loss && nft add chain inet molvex_loss in '{ type filter hook input priority 0; }'"
              " && nft add rule inet molvex_loss in meta l4proto udp numgen random mod 100 lt " +
              std::to_string(percent) + " drop";
  }
  return std::system(script.c_str()) == 0;
}

// Refuses the next `datagrams` UDP datagrams sent in this namespace (EPERM, as a local firewall
// does), then lets everything through; none: `datagrams` 0.
bool refuse_udp_sends(int datagrams) {
  std::string script = "nft delete table inet molvex_refuse 2>/dev/null;";
  if (datagrams > 0) {
    // The counter rises once per outgoing UDP datagram, and those numbered below `datagrams` are
    // dropped. A wrap of 1000000000 keeps it from cycling back during a test.
    script += " nft add table inet molvex_refuse && nft add chain inet molvex_refuse out '{ type filter hook output priority 0; }'"
              " && nft add rule inet molvex_refuse out meta l4proto udp numgen inc mod 1000000000 lt " +
              std::to_string(datagrams) + " drop";
  }
  return std::system(script.c_str()) == 0;
}

// Shared by both peers' packet hooks, which may run on other threads, hence the mutex. first_dtls
// marks the first DTLS datagram in either direction, and trace keeps a printable log for slow
// runs.
struct Timing {
  std::mutex mutex;
  std::optional<Clock::time_point> first_dtls;
  std::vector<std::string> trace;
};

TEST(HandshakeUnderLoss, OurPeersOnALossyLoopbackAllConnect) {
  if (std::getenv("MOLVEX_TEST_OWN_NETNS") == nullptr) GTEST_SKIP() << "run under with-own-netns";
  // The default is 20 runs, and the environment may override it. Unparsable or non-positive values
  // fall back to 1.
  int runs = 20;
  if (const char* n = std::getenv("MOLVEX_HANDSHAKE_RUNS")) runs = std::max(1, std::atoi(n));
  for (int percent : {10, 20}) {
    ASSERT_TRUE(set_udp_loss(percent)) << "nft";
    std::vector<double> dtls_seconds, total_seconds;
    int completed = 0;
    for (int i = 0; i < runs; ++i) {
      auto timing = std::make_shared<Timing>();
      auto hook_for = [timing](const char* who) {
        return [timing, who](PacketDirection d, std::span<const std::uint8_t> b) {
          // A first byte from 20 to 63 is the DTLS range when STUN, DTLS and RTP share a port, so
          // only DTLS datagrams are timed and traced.
          if (!b.empty() && b[0] >= 20 && b[0] <= 63) {
            std::lock_guard lock(timing->mutex);
            if (!timing->first_dtls) timing->first_dtls = Clock::now();
            // At most 300 lines are kept, so a run that retransmits for long cannot grow the trace
            // without bound.
            if (timing->trace.size() < 300) {
              timing->trace.push_back(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *timing->first_dtls).count()) +
                                      " " + who + (d == PacketDirection::send ? " sent" : " got") + testing::describe_datagram(b));
            }
          }
          // The hook only observes and returns a default verdict.
          return PacketVerdict{};
        };
      };
      const auto started = Clock::now();
      PeerPair pair(testing::loopback_data_config(hook_for("offerer")), testing::loopback_data_config(hook_for("answerer")));
      ASSERT_EQ(pair.negotiate(), "");
      auto both = [&] {
        return pair.a_events.saw(PeerConnectionState::connected) && pair.b_events.saw(PeerConnectionState::connected);
      };
      // Wait on one side's events and then the other's; each wakes on its own state changes.
      const bool a_up = pair.a_events.wait([&] { return pair.a_events.saw(PeerConnectionState::connected); }, 40s);
      // The answerer is awaited only if the offerer connected, so a failed run costs one 40 s
      // wait, not two.
      const bool b_up = a_up && pair.b_events.wait([&] { return pair.b_events.saw(PeerConnectionState::connected); }, 40s);
      const auto connected = Clock::now();
      std::optional<Clock::time_point> first;
      {
        std::lock_guard lock(timing->mutex);
        first = timing->first_dtls;
      }
      (void)both;
      const double total = std::chrono::duration<double>(connected - started).count();
      // The handshake time counts from the first DTLS datagram to connected. 99 marks a run where
      // DTLS never began, which always exceeds the 2 s that triggers diagnostics.
      const double dtls = first ? std::chrono::duration<double>(connected - *first).count() : 99;
      // A run counts only if both sides connected and the DTLS phase took under 15 s.
      if (a_up && b_up && first && connected - *first < 15s) ++completed;
      // Diagnostics go out for failed runs and for runs whose handshake took over 2 s, even if
      // they connected.
      if (!(a_up && b_up) || dtls > 2) {
        auto states = [](testing::PeerEvents& e) {
          std::lock_guard lock(e.mutex);
          std::string out;
          for (auto s : e.states) out += std::string(to_string(s)) + " ";
          out += "[ice";
          for (auto& s : e.ice_states) out += " " + s;
          out += "]";
          return out;
        };
        std::printf("first DTLS at %lld; %.2f s handshake; after %.1f s (DTLS %s): offerer %s, answerer %s\n",
                    first ? (long long)(first->time_since_epoch().count() / 1000000 % 100000) : 0LL, dtls, total,
                    first ? "began" : "never began", states(pair.a_events).c_str(), states(pair.b_events).c_str());
        {
          std::lock_guard lock(timing->mutex);
          for (const auto& line : timing->trace) std::printf("    %s\n", line.c_str());
        }
        for (auto* pc : {&pair.a, &pair.b}) {
          // Transport and candidate-pair stats are printed only when a side failed to connect.
          // When both came up the loop stops before printing anything.
          if (a_up && b_up) break;
          for (const auto& entry : (*pc)->get_stats().entries) {
            if (entry.value("type", "") == "transport" || entry.value("type", "") == "candidate-pair") std::printf("  %s\n", entry.dump().c_str());
          }
        }
      }
      // Failures are recorded as 99 s so they sort last and show up in the p95 and slowest
      // figures.
      dtls_seconds.push_back(a_up && b_up ? dtls : 99);
      total_seconds.push_back(a_up && b_up ? total : 99);
      pair.a->close();
      pair.b->close();
    }
    set_udp_loss(0);
    std::sort(dtls_seconds.begin(), dtls_seconds.end());
    std::sort(total_seconds.begin(), total_seconds.end());
    // Picks the element at q times the size, truncated and clamped to the last index. With 20
    // runs, 0.5 gives index 10 and 0.95 gives 19, the slowest.
    auto p = [](const std::vector<double>& v, double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))]; };
    std::printf("%d %% of UDP lost: %d of %d DTLS handshakes within 15 s; handshake median %.2f s, p95 %.2f s, "
                "slowest %.2f s; description to connected median %.2f s, p95 %.2f s, slowest %.2f s\n",
                percent, completed, runs, p(dtls_seconds, 0.5), p(dtls_seconds, 0.95), dtls_seconds.back(),
                p(total_seconds, 0.5), p(total_seconds, 0.95), total_seconds.back());
    EXPECT_EQ(completed, runs) << percent << " % of UDP lost";
  }
}

// The first connectivity checks the kernel refuses to send (a local firewall's EPERM): libnice
// would give their pairs up at once, so no check would ever reach the peer; sent again like checks
// lost on the way, they connect both ends.
TEST(HandshakeUnderLoss, ChecksTheKernelRefusedAreSentAgain) {
  if (std::getenv("MOLVEX_TEST_OWN_NETNS") == nullptr) GTEST_SKIP() << "run under with-own-netns";
  for (int refused : {2, 6}) {
    SCOPED_TRACE(std::to_string(refused) + " datagrams refused");
    // The count is process-wide and grows across cases, so each case checks only how much it grew
    // since this point.
    const auto reported_before = refused_requests_reported_sent();
    ASSERT_TRUE(refuse_udp_sends(refused)) << "nft";
    PeerPair pair(testing::loopback_data_config(), testing::loopback_data_config());
    ASSERT_EQ(pair.negotiate(), "");
    const bool a_up = pair.a_events.wait([&] { return pair.a_events.saw(PeerConnectionState::connected); }, 30s);
    // This wait does not depend on a_up, so the answerer's state is still checked and reported
    // when the offerer fails.
    const bool b_up = pair.b_events.wait([&] { return pair.b_events.saw(PeerConnectionState::connected); }, 10s);
    auto states = [](testing::PeerEvents& e) {
      std::lock_guard lock(e.mutex);
      std::string out;
      for (auto s : e.states) out += std::string(to_string(s)) + " ";
      out += "[ice";
      for (auto& s : e.ice_states) out += " " + s;
      return out + "]";
    };
    EXPECT_TRUE(a_up && b_up) << "offerer " << states(pair.a_events) << ", answerer " << states(pair.b_events);
    EXPECT_FALSE(pair.a_events.saw(PeerConnectionState::failed) || pair.b_events.saw(PeerConnectionState::failed));
    EXPECT_GE(refused_requests_reported_sent() - reported_before, 1u) << "no refused send was seen";
    pair.a->close();
    pair.b->close();
    // Clearing the rule here keeps the next case from inheriting leftover refusals.
    refuse_udp_sends(0);
  }
}

}  // namespace
}  // namespace molvex_platform::webrtc
