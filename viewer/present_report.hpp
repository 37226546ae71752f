#pragma once
// The report a renderer makes when a drawn frame reached the screen. Built by the render thread for
// each drawn frame; the renderer calls it once, from any thread, with the presentation instant.
// Presentation statistics, freezes, latency samples and the session's first-frame event follow.
#include <atomic>
#include <memory>
#include <optional>

#include "viewer/clock.hpp"
#include "viewer/decoded_frame.hpp"
#include "viewer/latency_sample.hpp"
#include "viewer/video_event.hpp"

namespace molvex_viewer {

struct VideoShared;

// The renderer's own steps for a picture, when it keeps them (none: the clock's epoch).
struct PresentSteps {
  Instant convert_start{}, converted{}, dispatched{}, paint_start{}, paint_end{};
};

class PresentReport {
 public:
  PresentReport() = default;  // reports nothing
  // received: absent for a redraw of a frame already reported (then nothing is counted or sampled).
  // in_view: the picture is drawn where the page shows it (not while the page still covers it);
  // the first such presentation, a redraw included, is the session's first frame.
  PresentReport(std::shared_ptr<VideoShared> shared, VideoEventSink sink, std::optional<Instant> received,
                Instant assembled, Instant decoded, std::shared_ptr<ProbeRecord> probe, bool in_view = true);

  // Only the first call of any copy counts; later calls do nothing. Thread-safe.
  void operator()(Instant presented, bool estimated, const PresentSteps* steps = nullptr) const;
  // For the latency sample's finer steps: the frame's own instants and when the render thread took
  // it. Before the report is handed to the renderer.
  void set_frame_steps(const DecodedFrame& frame, Instant taken);
  // The renderer replaced the frame with a newer one before it reached the screen: a new frame
  // counts as decoded but not drawn (part of "framesDropped"). Nothing after a report or a first
  // drop, nor for a redraw. Thread-safe.
  void dropped() const;

 private:
  struct Data;
  std::shared_ptr<Data> data_;
};

}  // namespace molvex_viewer
