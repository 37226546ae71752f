#pragma once
// Counters of the receiving picture path, behind their own lock. Written by the video thread, the
// render thread and the presentation reports; read by the statistics report ("native_stats").
// Report keys in comments.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace molvex_viewer {

// The frame assembler's own counters, copied into PipelineStats at most every 200 ms.
struct AssemblerCounters {
  std::uint64_t packets = 0;           // "packetsReceived"
  std::uint64_t bytes = 0;             // "bytesReceived"
  std::uint64_t duplicates = 0;        // "duplicates"
  std::uint64_t late = 0;              // "late"
  std::uint64_t missing = 0;           // "missing"
  std::uint64_t nack_packets = 0;      // "nackPackets"
  std::uint64_t nack_lists = 0;        // "nackCount"
  std::uint64_t recovered = 0;         // "recovered"
  std::uint64_t recover_ms_total = 0;  // for "avgRecoverMs"
  std::uint64_t keyframe_requests = 0; // "pliCount"
  std::uint64_t giveups = 0;           // "giveups"
  std::uint64_t frames = 0;            // "framesReceived"
  std::uint64_t depack_errors = 0;     // "depackErrors"
  std::uint64_t jump_skipped = 0;      // part of "framesDropped"
  std::uint64_t giveup_timer = 0;      // "giveupTimer"
  std::uint64_t giveup_exhausted = 0;  // "giveupExhausted"
  std::uint64_t giveup_gap = 0;        // "giveupGap"
  std::array<std::uint64_t, 5> recover_tries{};  // "recoverTries": by tries used 0,1,2,3,4+
};

struct PipelineStats {
  // Video thread.
  std::string decoder_name;            // "decoderImplementation"
  std::uint64_t frames_decoded = 0;    // "framesDecoded"
  std::uint64_t key_frames_decoded = 0;// "keyFramesDecoded"
  double total_decode_ms = 0;          // "totalDecodeTime"
  std::uint32_t frame_width = 0;       // "frameWidth"
  std::uint32_t frame_height = 0;      // "frameHeight"
  std::uint64_t decode_errors = 0;     // "decodeErrors"
  std::uint64_t oversize = 0;          // "oversize"
  std::uint64_t backlog_resyncs = 0;   // "backlogResyncs"
  std::uint64_t backlog_skipped = 0;   // "backlogSkipped"
  std::uint64_t replaced_undrawn = 0;  // decoded, replaced in the render slot before drawn: part of "framesDropped"
  std::uint32_t rtt_ms = 0;            // "rttMs"
  AssemblerCounters assembler;
  // Render thread.
  std::uint64_t not_drawn = 0;         // taken from the slot but not drawn: part of "framesDropped"
  nlohmann::ordered_json present_diag = nlohmann::ordered_json::object();  // "presentDiag"
  std::uint32_t drawable_width = 0, drawable_height = 0;  // "drawable"
  std::array<double, 4> viewport{};    // "viewport": x, y, width, height
  // Presentation reports.
  std::uint64_t frames_rendered = 0;   // "framesRendered"
  double present_delay_ms_total = 0;   // for "avgPresentMs"
  std::uint64_t freeze_count = 0;      // "freezeCount"
  double freeze_ms_total = 0;          // freeze duration
};

struct PipelineStatsBox {
  mutable std::mutex mutex;
  PipelineStats stats;

  PipelineStats snapshot() const {
    std::lock_guard lock(mutex);
    return stats;
  }
};

}  // namespace molvex_viewer
