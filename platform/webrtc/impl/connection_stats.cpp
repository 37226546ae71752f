/*
 * Collects per-SSRC packet counters and reports, all behind one mutex, and turns them, together
 * with the transport inputs, into webrtc-stats-style JSON entries. count_sent and count_received
 * add to the counters, and the set_ functions replace the latest inbound, remote-inbound and FEC
 * figures. report reads all of it under the same lock. Every per-SSRC map grows only through
 * ssrc_entry, which stops adding SSRCs at a fixed cap. Entry ids tie the output together: one
 * transport T01, a candidate pair with its two candidates, a codec, and inbound, outbound and
 * remote-inbound streams named by SSRC.
 */
#include "platform/webrtc/impl/connection_stats.hpp"

#include <fmt/format.h>

namespace molvex_platform::webrtc {
namespace {

using json = nlohmann::ordered_json;

// ordered_json keeps keys in insertion order, so id, type and timestamp lead every entry.
json entry(std::string id, std::string_view type, double timestamp_s) {
  json e = json::object();
  e["id"] = std::move(id);
  e["type"] = type;
  e["timestamp"] = timestamp_s;
  return e;
}

// Completed and disconnected report succeeded along with connected; states not listed report
// waiting.
std::string_view pair_state(IceState state) {
  switch (state) {
    case IceState::connected:
    case IceState::completed:
    case IceState::disconnected: return "succeeded";
    case IceState::failed: return "failed";
    case IceState::checking: return "in-progress";
    default: return "waiting";
  }
}

json candidate(const IceCandidateInfo& c, std::string id, std::string_view type, double ts) {
  json e = entry(std::move(id), type, ts);
  e["transportId"] = "T01";
  e["address"] = c.address;
  e["port"] = c.port;
  e["protocol"] = "udp";
  e["candidateType"] = c.type;
  e["priority"] = c.priority;
  // Only relay candidates get relayProtocol, always udp here, like protocol.
  if (c.type == "relay") e["relayProtocol"] = "udp";
  return e;
}

}  // namespace

namespace {

// The entry for an SSRC, made only while the map has room: a peer may send packets under any number
// of SSRCs, and every map here is keyed by what it sent.
template <class Map>
typename Map::mapped_type* ssrc_entry(Map& map, std::uint32_t ssrc) {
  if (auto it = map.find(ssrc); it != map.end()) return &it->second;
  // Once the cap is reached, known SSRCs keep updating; only new ones are refused.
  if (map.size() >= kMaxTrackedSsrcs) return nullptr;
  return &map[ssrc];
}

}  // namespace

void ConnectionStats::count_sent(std::uint32_t ssrc, std::size_t payload_bytes, std::uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  auto* entry = ssrc_entry(sent_, ssrc);
  // An SSRC over the cap is not counted at all.
  if (!entry) return;
  auto& c = *entry;
  ++c.packets;
  c.bytes += payload_bytes;
  c.last_packet_ms = now_ms;
}

void ConnectionStats::count_received(std::uint32_t ssrc, std::size_t payload_bytes, std::uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  auto* entry = ssrc_entry(received_, ssrc);
  if (!entry) return;
  auto& c = *entry;
  ++c.packets;
  c.bytes += payload_bytes;
  c.last_packet_ms = now_ms;
}

void ConnectionStats::set_inbound_extra(std::uint32_t ssrc, InboundExtra extra) {
  std::lock_guard lock(mutex_);
  if (auto* entry = ssrc_entry(inbound_extra_, ssrc)) *entry = extra;
}

void ConnectionStats::set_remote_inbound(std::uint32_t ssrc, RemoteInbound report) {
  std::lock_guard lock(mutex_);
  if (auto* entry = ssrc_entry(remote_inbound_, ssrc)) *entry = report;
}

void ConnectionStats::set_inbound_fec(std::uint32_t media_ssrc, InboundFec fec) {
  std::lock_guard lock(mutex_);
  if (auto* entry = ssrc_entry(inbound_fec_, media_ssrc)) *entry = fec;
}

StatsReport ConnectionStats::report(const Inputs& in) const {
  std::lock_guard lock(mutex_);
  StatsReport out;
  const double ts = in.timestamp_s;
  std::string pair_id;
  // The two foundations form the pair id: local 1 and remote 2 give CP1_2.
  if (in.pair) pair_id = fmt::format("CP{}_{}", in.pair->local.foundation, in.pair->remote.foundation);

  json transport = entry("T01", "transport", ts);
  transport["bytesSent"] = in.bytes_sent;
  transport["bytesReceived"] = in.bytes_received;
  transport["dtlsState"] = dtls_state_name(in.dtls_state);
  transport["iceState"] = ice_state_name(in.ice_state);
  if (!pair_id.empty()) transport["selectedCandidatePairId"] = pair_id;
  if (in.socket) {  // our own keys: the selected socket's kernel buffer and what overflowed it
    transport["socketReceiveBufferBytes"] = in.socket->receive_buffer_bytes;
    transport["socketReceiveDrops"] = in.socket->receive_drops;
  }
  out.entries.push_back(std::move(transport));

  if (in.pair) {
    // The r suffix keeps a remote candidate's id apart from a local one with the same foundation.
    std::string local_id = "I" + in.pair->local.foundation, remote_id = "I" + in.pair->remote.foundation + "r";
    json pair = entry(pair_id, "candidate-pair", ts);
    pair["transportId"] = "T01";
    pair["localCandidateId"] = local_id;
    pair["remoteCandidateId"] = remote_id;
    pair["state"] = pair_state(in.ice_state);
    pair["nominated"] = true;
    pair["bytesSent"] = in.bytes_sent;
    pair["bytesReceived"] = in.bytes_received;
    // Timestamps are wall-clock seconds like "timestamp"; the transports keep monotonic times.
    // A sender may stamp a packet after now_ms was read: never report it in the future.
    auto wall = [&](std::uint64_t at_ms) {
      // With now_ms 10000 and a packet at 9500, this gives ts - 0.5.
      return at_ms >= in.now_ms ? ts : ts - static_cast<double>(in.now_ms - at_ms) / 1000.0;
    };
    if (in.last_receive_ms) pair["lastPacketReceivedTimestamp"] = wall(in.last_receive_ms);
    if (in.last_send_ms) pair["lastPacketSentTimestamp"] = wall(in.last_send_ms);
    // The first stored report that has a round-trip time, in the map's iteration order, supplies
    // the pair's value.
    for (const auto& [ssrc, r] : remote_inbound_) {
      if (r.round_trip_time_s) {
        pair["currentRoundTripTime"] = *r.round_trip_time_s;
        break;
      }
    }
    out.entries.push_back(std::move(pair));
    out.entries.push_back(candidate(in.pair->local, local_id, "local-candidate", ts));
    out.entries.push_back(candidate(in.pair->remote, remote_id, "remote-candidate", ts));
  }

  // Codec and RTP stream entries appear only when video inputs are given; otherwise the report
  // ends after transport and pair.
  if (in.video) {
    const auto& v = *in.video;
    std::string codec_id = fmt::format("CIT01_{}", v.codec.payload_type);
    json codec = entry(codec_id, "codec", ts);
    codec["transportId"] = "T01";
    codec["payloadType"] = v.codec.payload_type;
    codec["mimeType"] = "video/" + v.codec.name;
    codec["clockRate"] = v.codec.clock_rate;
    if (!v.codec.fmtp.empty()) codec["sdpFmtpLine"] = v.codec.fmtp;
    out.entries.push_back(std::move(codec));

    // The fields every video RTP stream entry shares, inbound or outbound.
    auto rtp_entry = [&](std::string_view id_prefix, std::string_view type, std::uint32_t ssrc) {
      json e = entry(fmt::format("{}{}", id_prefix, ssrc), type, ts);
      e["ssrc"] = ssrc;
      e["kind"] = "video";
      e["mediaType"] = "video";
      e["transportId"] = "T01";
      e["codecId"] = codec_id;
      e["mid"] = v.mid;
      return e;
    };
    for (const auto& [ssrc, c] : received_) {
      // Zero means there is no FEC SSRC, and then no stream is skipped.
      if (v.remote_fec_ssrc != 0 && ssrc == v.remote_fec_ssrc) continue;  // FEC is not a media stream
      json e = rtp_entry("IT01V", "inbound-rtp", ssrc);
      e["packetsReceived"] = c.packets;
      e["bytesReceived"] = c.bytes;
      auto extra = inbound_extra_.find(ssrc);
      // Loss and jitter stay 0 until set_inbound_extra has stored figures for this SSRC.
      e["packetsLost"] = extra == inbound_extra_.end() ? 0 : extra->second.packets_lost;
      e["jitter"] = extra == inbound_extra_.end() ? 0.0 : extra->second.jitter_rtp;
      // The same clamping as the pair's wall helper: a stamp at or after now_ms reports ts.
      e["lastPacketReceivedTimestamp"] =
          c.last_packet_ms >= in.now_ms ? ts : ts - static_cast<double>(in.now_ms - c.last_packet_ms) / 1000.0;
      // FEC counters are keyed by the media SSRC, so they attach to the protected stream's entry.
      if (auto fec = inbound_fec_.find(ssrc); fec != inbound_fec_.end()) {
        e["fecSsrc"] = v.remote_fec_ssrc;
        e["fecPacketsReceived"] = fec->second.packets_received;
        e["fecPacketsDiscarded"] = fec->second.packets_discarded;
        // Not a webrtc-stats field: how many lost media packets came back without a resend.
        e["fecPacketsRecovered"] = fec->second.packets_recovered;
      }
      out.entries.push_back(std::move(e));
    }
    for (const auto& [ssrc, c] : sent_) {
      // Outbound entries skip the local FEC stream the same way.
      if (v.local_fec_ssrc != 0 && ssrc == v.local_fec_ssrc) continue;
      json e = rtp_entry("OT01V", "outbound-rtp", ssrc);
      e["packetsSent"] = c.packets;
      e["bytesSent"] = c.bytes;
      out.entries.push_back(std::move(e));
      auto r = remote_inbound_.find(ssrc);
      if (r == remote_inbound_.end()) continue;  // absent until the first receiver report
      // Each remote-inbound entry follows its outbound entry and points back to it through
      // localId.
      json ri = entry(fmt::format("RI01V{}", ssrc), "remote-inbound-rtp", ts);
      ri["ssrc"] = ssrc;
      ri["kind"] = "video";
      ri["transportId"] = "T01";
      ri["codecId"] = codec_id;
      ri["packetsLost"] = r->second.packets_lost;
      ri["fractionLost"] = r->second.fraction_lost;
      ri["jitter"] = static_cast<double>(r->second.jitter);  // RTP clock units, like inbound-rtp
      if (r->second.round_trip_time_s) ri["roundTripTime"] = *r->second.round_trip_time_s;
      ri["localId"] = fmt::format("OT01V{}", ssrc);
      out.entries.push_back(std::move(ri));
    }
  }
  return out;
}

}  // namespace molvex_platform::webrtc
