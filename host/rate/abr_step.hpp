#pragma once
// The session's side of the adaptive bitrate: the 2 s statistics step (key-frame storm check,
// loss and round-trip time from the statistics report, send limit, decision) and the 10 s host
// statistics ("host-stats" on ctrl).
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "host/rate/abr.hpp"
#include "host/ctrl/ctrl_table.hpp"
#include "platform/webrtc/stats.hpp"

namespace molvex_host {

struct HostSession;

struct PipelineSnapshot {
  std::string encoder_name;
  std::string capture_name;
  std::uint64_t encoded = 0, captured = 0, keyframes = 0;
};
PipelineSnapshot pipeline_snapshot(const HostSession& session);

boost::asio::awaitable<void> statistics_step(HostSession& session);
void host_statistics(HostSession& session, SteadyTime now);

// {"t":"abr","auto","bitrate","ceiling","loss","rtt"}.
Json abr_message(const AbrState& abr, std::optional<double> loss, std::optional<std::uint64_t> rtt_ms);
void send_abr(HostSession& session, std::optional<double> loss, std::optional<std::uint64_t> rtt_ms);

// Packets sent of the outbound video entry; packets lost and round-trip time (ms) of the
// remote-inbound one. Nothing when either entry is missing.
struct StatsReading {
  std::uint64_t sent = 0;
  std::int64_t lost = 0;
  std::optional<std::uint64_t> rtt_ms;
};
std::optional<StatsReading> read_video_stats(const molvex_platform::webrtc::StatsReport& report);

// x rounded half away from zero to one decimal, as a JSON number.
double round1(double x);

}  // namespace molvex_host
