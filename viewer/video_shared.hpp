#pragma once
// The state one native session shares between its packet intake, video thread, render thread and
// page commands. Each part has its own lock; the only nesting is PipelineStats inside RenderControl.
// The session holds it as a shared_ptr; every worker keeps a reference while it runs.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "viewer/latency_sample.hpp"
#include "viewer/packet_queue.hpp"
#include "viewer/pipeline_stats.hpp"
#include "viewer/render_control.hpp"

namespace molvex_viewer {

// The highest frame rate a quality preset asks of the host.
inline constexpr std::uint32_t kMaxStreamFps = 60;

struct PresentationState {
  std::optional<Instant> last;
  double mean_interval_ms = 0;
  bool shown = false;  // a picture reached the screen where the page shows it
};

struct VideoShared {
  // Packet intake. The sender is released when the session ends, which disconnects the queue.
  std::mutex intake_mutex;
  std::optional<PacketSender> sender;
  std::atomic<std::uint64_t> queue_drops{0};  // "queueDrops"
  std::atomic<std::uint32_t> last_ssrc{0};    // SSRC of the last packet read (for RTCP feedback)

  // Round-trip time in whole milliseconds for the assembler; 0 until measured.
  std::atomic<std::uint32_t> rtt_ms{0};
  // Frames a second the session asked the host for (the page's quality preset; until it chose, the
  // highest); the video thread decodes at most about twice that.
  std::atomic<std::uint32_t> stream_fps{kMaxStreamFps};
  std::atomic<bool> stop{false};

  PipelineStatsBox stats;
  RenderControl render;

  // Latency probe.
  std::atomic<bool> latency_probe{false};
  std::mutex probe_region_mutex;
  std::optional<ProbeRegion> probe_region;
  std::mutex samples_mutex;
  std::deque<LatencySample> samples;  // at most kMaxLatencySamples, oldest first

  std::mutex presentation_mutex;
  PresentationState presentation;
};

// Makes the shared state with a packet queue of `capacity` packets and returns the queue's only
// receiving end (for the video thread).
std::pair<std::shared_ptr<VideoShared>, PacketReceiver> make_video_shared(std::size_t capacity = kPacketQueueCapacity);

// Page-command setters (native_layout, native_lat). A layout equal to the stored one changes nothing;
// another one is stored, marks the state dirty and wakes the render thread.
void render_set_layout(VideoShared& shared, const Layout& layout);
// Switching on empties the sample queue first; samples stay when switched off.
void render_set_latency_probe(VideoShared& shared, bool on);
void render_set_probe_region(VideoShared& shared, std::optional<ProbeRegion> region);
// The samples, oldest first, without removing them.
std::vector<LatencyReading> render_latency_samples(VideoShared& shared);

// Ends the pipeline: the video thread's stop flag, the session's sending end of the queue (so the
// video thread sees the queue disconnected once the intake's clone is gone too) and the render
// thread's stop, with a wake-up. The caller then joins the threads.
void release_pipeline(VideoShared& shared);

}  // namespace molvex_viewer
