/*
 * Each helper stands alone. exchange assumes the two tracks already belong to connected peers.
 * network_threads returns 0 wherever /proc/self/task cannot be opened.
 */
#pragma once
// Helpers shared by the peer-connection tests: tracks, a write-and-read exchange, statistics lookup.
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fstream>
#include <string>

#include "platform/webrtc/peer_connection.hpp"
#include "platform/webrtc/rtp/rtcp_packet.hpp"
#include "platform/webrtc/testing/loopback_pair.hpp"

namespace molvex_platform::webrtc::testing {

using namespace std::chrono_literals;

inline constexpr std::uint32_t kHostSsrc = 0x1234ABCD, kViewerSsrc = 0x0BADCAFE;

inline std::shared_ptr<LocalVideoTrack> add_track(PeerConnection& pc, std::uint32_t ssrc) {
  auto track = pc.add_video_track({ssrc, 0, "cname", "molvex-stream", "screen-track"});
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<LocalVideoTrack>>(track));
  return std::get<std::shared_ptr<LocalVideoTrack>>(track);
}

// Writes packets until the other side has read `count` of them (ICE may settle on its pair a
// moment after DTLS finishes), then checks what arrived.
inline std::vector<RtpPacketIn> exchange(LocalVideoTrack& from, RemoteVideoTrack& to, std::uint32_t ssrc, int count) {
  std::vector<RtpPacketIn> got;
  // The loop stops after 400 writes or once count packets have arrived; each read waits up to 20
  // ms, so a path that never carries costs about 400 × 20 ms = 8 s.
  for (int seq = 0; seq < 400 && static_cast<int>(got.size()) < count; ++seq) {
    // Sequence numbers follow the loop index and timestamps advance 9000 per packet. Every third
    // packet (seq 2, 5, 8…) sets the marker, and the first payload byte is the sequence number's
    // low byte.
    from.write_rtp(rtp_packet(ssrc, static_cast<std::uint16_t>(seq), 9000u * seq, seq % 3 == 2,
                              {static_cast<std::uint8_t>(seq), 0xEE, 0xFF}));
    auto r = to.read_rtp(20ms);
    if (auto* p = std::get_if<RtpPacketIn>(&r)) got.push_back(std::move(*p));
  }
  return got;
}

inline std::optional<nlohmann::ordered_json> stats_entry(PeerConnection& pc, std::string_view type) {
  for (auto& e : pc.get_stats().entries) {
    // Only the first entry of the matching type is returned; later entries of that type are
    // ignored.
    if (e["type"] == type) return e;
  }
  return std::nullopt;
}

inline std::vector<std::uint8_t> rtcp(const rtp::RtcpBatch& batch) {
  auto bytes = rtp::serialize_rtcp(batch);
  std::vector<std::uint8_t> out(bytes.size());
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

inline int network_threads() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  // The "." and ".." entries have no comm file, so their getline fails and they are not counted.
  while (dirent* d = dir ? readdir(dir) : nullptr) {
    std::ifstream comm(std::string("/proc/self/task/") + d->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "molvex-rtc-net") ++count;
  }
  if (dir) closedir(dir);
  return count;
}

}  // namespace molvex_platform::webrtc::testing
