#pragma once
// What the latency probe learns from one presented frame.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace molvex_viewer {

struct ProbeResult {
  bool capture_valid = false;
  std::uint64_t capture_ms = 0;  // wall clock, read from the latency bar drawn into the picture
  bool brightness_valid = false;
  std::uint8_t brightness = 0;   // mean luma over the probe region
};

// Filled once by the render thread after it drew the frame; the presentation report may queue the
// sample before that, so the sample shares the record and readers skip it until it is complete.
struct ProbeRecord {
  ProbeResult result;
  std::atomic<bool> complete{false};  // set (release) after result was written

  void fill(const ProbeResult& r) {
    result = r;
    complete.store(true, std::memory_order_release);
  }
  std::optional<ProbeResult> read() const {
    if (!complete.load(std::memory_order_acquire)) return std::nullopt;
    return result;
  }
};

// Where a sampled picture's time went, finer than the four instants of a sample, for the benches
// that split the slowest frames into stages: wall-clock milliseconds since the Unix epoch to the
// microsecond (0: not known).
struct SampleSteps {
  std::uint32_t timestamp = 0;    // the frame's RTP timestamp: joins the host's frame trace
  double received_ms = 0;         // its first packet's arrival
  double received_last_ms = 0;    // its last packet's arrival
  double assembled_ms = 0;
  double decode_start_ms = 0;
  double decoded_ms = 0;
  double taken_ms = 0;            // the render thread took the decoded picture
  double convert_start_ms = 0;    // the renderer's own work on it began (software: the conversion)
  double converted_ms = 0;        // and ended: handed to the main thread
  double dispatched_ms = 0;       // the main thread ran the hand-over
  double paint_start_ms = 0;      // the main thread's drawing of it
  double paint_end_ms = 0;
  double presented_ms = 0;
};

// One presented frame as queued; times in wall-clock milliseconds since the Unix epoch.
struct LatencySample {
  std::shared_ptr<const ProbeRecord> probe;
  std::uint64_t received_ms = 0;
  std::uint64_t assembled_ms = 0;
  std::uint64_t decoded_ms = 0;
  std::uint64_t presented_ms = 0;
  bool estimated = false;  // the presentation time is the renderer's estimate
  SampleSteps steps;
};

// A sample as the page command reads it: the probe's analysis when it is complete.
struct LatencyReading {
  std::optional<ProbeResult> probe;
  std::uint64_t received_ms = 0;
  std::uint64_t assembled_ms = 0;
  std::uint64_t decoded_ms = 0;
  std::uint64_t presented_ms = 0;
  bool estimated = false;
  SampleSteps steps;
};

// Fractions of the picture's width and height.
struct ProbeRegion {
  float x = 0, y = 0, width = 0, height = 0;
};

inline constexpr std::size_t kMaxLatencySamples = 2000;

}  // namespace molvex_viewer
