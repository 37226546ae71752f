#pragma once
// Where a picture's time goes on its way through the main thread, for the log: per presented
// picture the wait from submit() until the main loop ran the hand-over, from there until GTK's
// render signal, the render signal itself (upload and draw), and from its end until the frame
// clock's after-paint (GTK's composition of the window and the copy to the screen); per paint the
// frame clock's whole paint. Summarised (median, 95th percentile) once per period.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace molvex_platform::glview {

using TimePoint = std::chrono::steady_clock::time_point;

struct StageFigures {
  double median_ms = 0, p95_ms = 0;
};

struct PresentTimingSummary {
  double seconds = 0;
  std::size_t submitted = 0;  // pictures handed over
  std::size_t replaced = 0;   // handed over, then replaced by a newer one before the main thread drew them
  std::size_t presented = 0;  // pictures drawn and painted
  std::size_t paints = 0;     // frame-clock paints of the window
  StageFigures dispatch, schedule, draw, finish, paint;
  StageFigures reach, convert;  // ready -> submit() began; submit()'s own work (software: the conversion)
};

// The instants of one presented picture, in order.
struct PresentedTimes {
  TimePoint ready, submit_start;  // ready: none when the caller did not say
  TimePoint submitted, dispatched, render_start, render_end, painted;
};

class PresentTiming {
 public:
  explicit PresentTiming(std::chrono::milliseconds period = std::chrono::seconds(5)) : period_(period) {}
  // Any thread.
  void submitted(bool replaced_one, TimePoint at);
  void presented(const PresentedTimes& t);
  void painted(TimePoint start, TimePoint end);
  // The summary since the last one once a period has passed since its first event; nothing before.
  std::optional<PresentTimingSummary> take_due(TimePoint now);

 private:
  std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::optional<TimePoint> since_;
  std::size_t submitted_ = 0, replaced_ = 0, paints_ = 0;
  std::vector<double> dispatch_, schedule_, draw_, finish_, paint_, reach_, convert_;
};

}  // namespace molvex_platform::glview
