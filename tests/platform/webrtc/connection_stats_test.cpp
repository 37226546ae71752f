/*
 * Checks that ConnectionStats keeps at most kMaxTrackedSsrcs streams for each report entry type,
 * however many SSRCs a peer invents, while streams it already tracks keep updating.
 */
#include "platform/webrtc/impl/connection_stats.hpp"

#include <gtest/gtest.h>

namespace molvex_platform::webrtc {
namespace {

std::size_t count_type(const StatsReport& report, const char* type) {
  std::size_t n = 0;
  for (const auto& e : report.entries) n += e["type"] == type;
  return n;
}

TEST(ConnectionStats, MadeUpSsrcsCannotGrowTheCountersWithoutBound) {
  ConnectionStats stats;
  // A peer that sends each packet under another SSRC.
  for (std::uint32_t ssrc = 1; ssrc <= 1000; ++ssrc) {
    stats.count_received(ssrc, 10, 1);
    stats.set_inbound_extra(ssrc, InboundExtra{});
    stats.set_inbound_fec(ssrc, InboundFec{});
    stats.set_remote_inbound(ssrc, RemoteInbound{});
    stats.count_sent(ssrc, 10, 1);
  }
  stats.count_received(1, 10, 2);  // streams already known keep counting
  ConnectionStats::Inputs in;
  in.video = sdp::NegotiatedVideo{};
  const StatsReport report = stats.report(in);
  // Of 1000 distinct SSRCs fed to every counter, the report holds exactly kMaxTrackedSsrcs entries
  // of each of the three types.
  EXPECT_EQ(count_type(report, "inbound-rtp"), kMaxTrackedSsrcs);
  EXPECT_EQ(count_type(report, "outbound-rtp"), kMaxTrackedSsrcs);
  EXPECT_EQ(count_type(report, "remote-inbound-rtp"), kMaxTrackedSsrcs);
  for (const auto& e : report.entries) {
    // If SSRC 1 is among those kept, its second count_received has raised packetsReceived to 2.
    if (e["type"] == "inbound-rtp" && e["ssrc"] == 1) { EXPECT_EQ(e["packetsReceived"], 2); }
  }
}

}  // namespace
}  // namespace molvex_platform::webrtc
