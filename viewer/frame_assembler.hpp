#pragma once
// Builds complete coded frames, in sequence, from the video stream's RTP packets, and runs the loss
// recovery: what to re-request (NACK), when a frame is given up on, when only a key frame helps. Single-threaded (the video thread owns it); it sends nothing itself but
// leaves a NACK list per pass and a key-frame-request flag. Time comes in as arguments.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "viewer/depacketiser.hpp"
#include "viewer/packet_queue.hpp"
#include "viewer/pipeline_stats.hpp"

namespace molvex_viewer {

struct AssemblerConfig {
  Codec codec = Codec::h264;
  std::uint32_t nack_limit = 10;                 // tries per missing packet, 1..20
  std::optional<std::uint32_t> fixed_giveup_ms;  // none: adaptive
};

// Bounds that keep memory flat when the decoder stalls or the host floods.
inline constexpr std::size_t kMaxHeldBytes = 16 * 1024 * 1024;
// The window is also the most packets one frame can span, so it follows from the largest frame
// the held bytes allow at the host's packet size (16 MiB in 1200-byte packets: 13 981), not from
// how far packets are reordered. Well under half the 16-bit space, so unwrapping stays unambiguous.
inline constexpr std::int64_t kReorderWindow = 16384;         // sequence numbers
inline constexpr std::int64_t kMaxNackGap = 256;              // larger gaps give up at once
inline constexpr std::size_t kMaxNackList = 256;
// Packets waited for at once: four NACK lists. Every pass walks the missing list, so a host that
// leaves a small gap after each packet would otherwise keep the whole window of them (16 000) there;
// a gap that would go beyond gives up as a large one does.
inline constexpr std::size_t kMaxMissing = 4 * kMaxNackList;
// What loss recovery may cost in a second, in sequence numbers: those newly waited for, and those
// asked for (a retry counts again). Each grows with the packets that arrive, plus a floor for a
// quiet stream; a host whose sequence numbers jump further than that gives up instead. A host
// sending padding at 50 Mbit/s with a gap of 200 after every packet otherwise had about a million
// numbers waited for and half a million asked for each second. Real loss up to half of all
// packets, retries included, stays within them.
inline constexpr double kMissingPerPacket = 1;
inline constexpr double kNacksPerPacket = 2;
inline constexpr double kRecoveryFloorPerSecond = 500;

class FrameAssembler {
 public:
  explicit FrameAssembler(AssemblerConfig config);

  void insert(QueuedPacket packet);
  // Completes every frame that can be completed now and appends it to `out` (stream order).
  void collect_frames(Instant assembled, std::vector<AssembledFrame>& out);
  void giveup_check(Instant now);
  void keyframe_rule(Instant now);
  // Sequence numbers to ask for again now (at most 256).
  std::vector<std::uint16_t> nack_pass(Instant now);
  // A key-frame request, held back while the last one is younger than the key-frame spacing.
  void request_keyframe(Instant now);
  // A request the decoder side made itself: not held back; clears the frame start.
  void record_keyframe_request(Instant now);
  // Backlog resync: start over at the next frame and stop chasing gaps; packets already held are kept.
  void resync();
  void clear_frame_start() { frame_start_.reset(); }
  bool take_request_flag();

  void set_rtt(std::chrono::microseconds rtt) { rtt_ = rtt; }
  std::chrono::microseconds rtt() const { return rtt_; }
  std::chrono::microseconds retry_interval() const;
  std::chrono::microseconds keyframe_spacing() const;
  std::chrono::microseconds giveup_time() const;

  // The instant the next pass has something to do (a NACK retry, a give-up, a key-frame request),
  // or nothing. Only instants at which the state can change count: a missing packet whose tries are
  // used up is waited for only through the give-up rule, which needs a frame start.
  std::optional<Instant> next_deadline() const;

  const AssemblerCounters& counters() const { return counters_; }
  bool has_frame_start() const { return frame_start_.has_value(); }
  std::size_t held_packets() const { return packets_.size(); }
  std::size_t held_bytes() const { return held_bytes_; }
  std::size_t missing_count() const { return missing_.size(); }
  std::size_t keyframe_start_count() const { return keyframe_starts_.size(); }
  // Packets visited while looking for complete frames, in total (the cost of the passes).
  std::uint64_t scan_steps() const { return scan_steps_; }
  // Missing entries visited by the give-up check, the NACK pass and the deadline, in total.
  std::uint64_t missing_steps() const { return missing_steps_; }

 private:
  // Sequence numbers that may still be taken on (waited for, or asked for): earned by arriving
  // packets and by time, spent by gaps and NACKs, at most one full list of missing packets.
  struct RecoveryBudget {
    double tokens = static_cast<double>(kMaxMissing);
    std::optional<Instant> refilled;
    void refill(Instant now, double packets);
    // When `n` tokens are there at the floor's pace, and not before `at_least`.
    Instant ready_for(Instant at_least, double n) const;
  };

  struct Missing {
    Instant seen;
    std::optional<Instant> last_nack;
    std::uint32_t tries = 0;
  };

  std::int64_t unwrap(std::uint16_t seq) const;
  bool starts_keyframe(std::span<const std::uint8_t> payload) const;
  void enforce_window();
  void erase_packet(std::map<std::int64_t, HeldPacket>::iterator it);
  // The end of the frame starting at `start` when it is complete; otherwise, in `reached`, the last
  // packet of the frame's unbroken run (every start up to it is incomplete too).
  std::optional<std::int64_t> complete_from(std::int64_t start, std::int64_t* reached = nullptr) const;
  std::optional<std::pair<std::int64_t, std::int64_t>> first_complete_keyframe(std::int64_t from, bool inclusive) const;
  void skip_before(std::int64_t key);
  bool emit(std::int64_t start, std::int64_t end, Instant assembled, std::vector<AssembledFrame>& out);
  void give_up(Instant now);
  // A gap give-up's line, at most one a second; the next one written counts those left out.
  void log_gap_giveup(Instant at, const std::string& what);
  std::optional<Instant> oldest_waiting() const;
  bool exhausted(Instant now) const;

  AssemblerConfig config_;
  std::optional<std::int64_t> highest_;
  std::optional<std::int64_t> frame_start_;
  std::chrono::microseconds rtt_{std::chrono::milliseconds(100)};
  std::optional<Instant> last_arrival_;
  std::optional<Instant> first_arrival_;
  std::optional<Instant> last_keyframe_request_;
  std::map<std::int64_t, HeldPacket> packets_;
  std::set<std::int64_t> keyframe_starts_;
  std::map<std::int64_t, Missing> missing_;
  std::int64_t cursor_ = 0;
  std::size_t held_bytes_ = 0;
  bool keyframe_seen_ = false;
  bool request_flag_ = false;
  AssemblerCounters counters_;
  mutable std::uint64_t scan_steps_ = 0;
  mutable std::uint64_t missing_steps_ = 0;
  RecoveryBudget waits_;  // numbers newly waited for
  RecoveryBudget asks_;   // numbers asked for
  std::optional<Instant> gap_logged_;  // the last gap give-up line
  std::uint64_t gaps_unlogged_ = 0;    // gap give-ups since that line
};

}  // namespace molvex_viewer
