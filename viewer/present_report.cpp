/*
 * Turns a renderer's presentation callback into session statistics, freeze counts, latency samples
 * and the first-frame event. Every copy of a PresentReport shares one Data through a shared
 * pointer, and its atomic `reported` flag lets only the first call of operator() or dropped() on
 * any copy take effect. operator() first marks the session's first in-view presentation. Only for
 * a new frame does it then update the presentation interval average, the render counters and, when
 * a probe is attached, a latency sample. The FirstFrame event is sent last, so it follows those
 * updates.
 */
#include "viewer/present_report.hpp"

#include <algorithm>
#include <utility>

#include "viewer/video_shared.hpp"

namespace molvex_viewer {

// One Data is shared by all copies of a report; the constructor fills it and set_frame_steps adds
// the probe's finer instants before the renderer gets the report.
struct PresentReport::Data {
  std::shared_ptr<VideoShared> shared;
  VideoEventSink sink;
  std::optional<Instant> received;
  Instant assembled;
  Instant decoded;
  std::shared_ptr<ProbeRecord> probe;
  bool in_view = true;
  std::uint32_t timestamp = 0;
  Instant last_arrival{}, decode_start{}, taken{};
  std::atomic<bool> reported{false};
};

PresentReport::PresentReport(std::shared_ptr<VideoShared> shared, VideoEventSink sink, std::optional<Instant> received,
                             Instant assembled, Instant decoded, std::shared_ptr<ProbeRecord> probe, bool in_view)
    : data_(std::make_shared<Data>()) {
  data_->shared = std::move(shared);
  data_->sink = std::move(sink);
  data_->received = received;
  data_->assembled = assembled;
  data_->decoded = decoded;
  data_->probe = std::move(probe);
  data_->in_view = in_view;
}

void PresentReport::set_frame_steps(const DecodedFrame& frame, Instant taken) {
  if (!data_) return;
  data_->timestamp = frame.timestamp;
  data_->last_arrival = frame.last_arrival;
  data_->decode_start = frame.decode_start;
  data_->taken = taken;
}

void PresentReport::dropped() const {
  // The exchange sets the flag even when the next line returns, so a dropped redraw still keeps
  // any later operator() call from counting.
  if (!data_ || data_->reported.exchange(true)) return;
  if (!data_->received || !data_->shared) return;
  std::lock_guard lock(data_->shared->stats.mutex);
  ++data_->shared->stats.stats.not_drawn;
}

void PresentReport::operator()(Instant presented, bool estimated, const PresentSteps* steps) const {
  if (!data_ || data_->reported.exchange(true) || !data_->shared) return;
  VideoShared& shared = *data_->shared;
  bool first = false;
  if (data_->in_view) {
    std::lock_guard lock(shared.presentation_mutex);
    // Only the one call that flips `shown` from false sees first = true, whichever thread it runs
    // on.
    first = !std::exchange(shared.presentation.shown, true);
  }
  // A redraw counts nothing, but may be the first time the page shows the picture.
  if (!data_->received) {
    if (first && data_->sink) data_->sink(FirstFrame{});
    return;
  }

  bool freeze = false;
  double interval = 0;
  {
    std::lock_guard lock(shared.presentation_mutex);
    PresentationState& p = shared.presentation;
    if (p.last) {
      interval = ms_between(*p.last, presented);
      // The test uses the mean before this interval joins it; with a 16 ms mean the bar is
      // max(166, 48) = 166 ms, with a 100 ms mean it is max(250, 300) = 300 ms. The first interval
      // seeds the mean, later ones weigh 0.1 and are capped at 1000 ms.
      freeze = p.mean_interval_ms > 0 && interval >= std::max(p.mean_interval_ms + 150, 3 * p.mean_interval_ms);
      p.mean_interval_ms =
          p.mean_interval_ms == 0 ? interval : 0.1 * std::min(interval, 1000.0) + 0.9 * p.mean_interval_ms;
    }
    // The first presentation only records its instant, so it can never count as a freeze.
    p.last = presented;
  }
  {
    std::lock_guard lock(shared.stats.mutex);
    PipelineStats& s = shared.stats.stats;
    ++s.frames_rendered;
    s.present_delay_ms_total += ms_between(data_->decoded, presented);
    if (freeze) {
      ++s.freeze_count;
      s.freeze_ms_total += interval;
    }
  }
  if (data_->probe) {
    LatencySample sample;
    sample.probe = data_->probe;
    // Whole-millisecond instants here, finer ones in `steps` below.
    sample.received_ms = instant_to_unix_ms(*data_->received);
    sample.assembled_ms = instant_to_unix_ms(data_->assembled);
    sample.decoded_ms = instant_to_unix_ms(data_->decoded);
    sample.presented_ms = instant_to_unix_ms(presented);
    sample.estimated = estimated;
    SampleSteps& st = sample.steps;
    st.timestamp = data_->timestamp;
    st.received_ms = instant_to_unix_ms_fine(*data_->received);
    st.received_last_ms = instant_to_unix_ms_fine(data_->last_arrival);
    st.assembled_ms = instant_to_unix_ms_fine(data_->assembled);
    st.decode_start_ms = instant_to_unix_ms_fine(data_->decode_start);
    st.decoded_ms = instant_to_unix_ms_fine(data_->decoded);
    st.presented_ms = instant_to_unix_ms_fine(presented);
    st.taken_ms = instant_to_unix_ms_fine(data_->taken);
    // Without the renderer's steps those fields keep their defaults.
    if (steps) {
      st.convert_start_ms = instant_to_unix_ms_fine(steps->convert_start);
      st.converted_ms = instant_to_unix_ms_fine(steps->converted);
      st.dispatched_ms = instant_to_unix_ms_fine(steps->dispatched);
      st.paint_start_ms = instant_to_unix_ms_fine(steps->paint_start);
      st.paint_end_ms = instant_to_unix_ms_fine(steps->paint_end);
    }
    // The deque is bounded: the oldest samples go once it holds more than kMaxLatencySamples.
    std::lock_guard lock(shared.samples_mutex);
    shared.samples.push_back(std::move(sample));
    while (shared.samples.size() > kMaxLatencySamples) shared.samples.pop_front();
  }
  if (first && data_->sink) data_->sink(FirstFrame{});
}

}  // namespace molvex_viewer
