#include "viewer/render_thread.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "viewer/present_report.hpp"
#include "viewer/testing/fake_renderer.hpp"

namespace molvex_viewer {
namespace {

using namespace std::chrono_literals;

struct Events {
  std::mutex mutex;
  std::vector<VideoEvent> list;
  VideoEventSink sink() {
    return [this](VideoEvent e) {
      std::lock_guard lock(mutex);
      list.push_back(std::move(e));
    };
  }
  int count_first() {
    std::lock_guard lock(mutex);
    int n = 0;
    for (auto& e : list) n += std::holds_alternative<FirstFrame>(e);
    return n;
  }
};

FrameRef gray_frame(std::uint32_t w, std::uint32_t h, Instant at) {
  auto planes = std::make_shared<std::vector<std::uint8_t>>(std::size_t(w) * h + 2 * ((w + 1) / 2) * ((h + 1) / 2), 128);
  auto f = std::make_shared<DecodedFrame>();
  f->picture.width = w;
  f->picture.height = h;
  f->picture.planes[0] = {planes->data(), w, w, h};
  f->picture.keeper = planes;
  f->received = at;
  f->assembled = at;
  f->decoded = at;
  return f;
}

void publish(VideoShared& shared, FrameRef frame) {
  {
    std::lock_guard lock(shared.render.mutex);
    shared.render.slot.decoded = frame->decoded;
    shared.render.slot.frame = std::move(frame);
    shared.render.dirty = true;
  }
  shared.render.wake.notify_all();
}

TEST(PresentReport, FreezeAndMean) {
  auto [shared, rx] = make_video_shared(16);
  Events ev;
  Instant t = Clock::now();
  auto present = [&](Instant at) { PresentReport(shared, ev.sink(), t, t, t, nullptr)(at, false); };
  present(t);
  present(t + 16ms);
  {
    std::lock_guard lock(shared->presentation_mutex);
    EXPECT_DOUBLE_EQ(shared->presentation.mean_interval_ms, 16);
  }
  present(t + 32ms);
  present(t + 48ms);
  present(t + 248ms);
  auto s = shared->stats.snapshot();
  EXPECT_EQ(s.frames_rendered, 5u);
  EXPECT_EQ(s.freeze_count, 1u);
  EXPECT_DOUBLE_EQ(s.freeze_ms_total, 200);
  EXPECT_EQ(ev.count_first(), 1);
  // A redraw (no receive instant) counts nothing; a report reports at most once.
  PresentReport(shared, ev.sink(), std::nullopt, t, t, nullptr)(t + 300ms, false);
  PresentReport twice(shared, ev.sink(), t, t, t, nullptr);
  twice(t + 316ms, false);
  twice(t + 332ms, false);
  EXPECT_EQ(shared->stats.snapshot().frames_rendered, 6u);
}

// A frame the renderer replaced before it reached the screen counts as not drawn, once; a report
// after that, a drop after a report and the drop of a redraw count nothing.
TEST(PresentReport, DroppedCountsOnceAndNeverAfterAReport) {
  auto [shared, rx] = make_video_shared(16);
  Events ev;
  Instant t = Clock::now();
  PresentReport replaced(shared, ev.sink(), t, t, t, nullptr);
  replaced.dropped();
  replaced.dropped();
  replaced(t + 16ms, true);
  PresentReport shown(shared, ev.sink(), t, t, t, nullptr);
  shown(t + 32ms, true);
  shown.dropped();
  PresentReport(shared, ev.sink(), std::nullopt, t, t, nullptr).dropped();
  auto s = shared->stats.snapshot();
  EXPECT_EQ(s.not_drawn, 1u);
  EXPECT_EQ(s.frames_rendered, 1u);
  EXPECT_EQ(ev.count_first(), 1);
}

TEST(PresentReport, SampleQueueKeepsTheNewest2000OnlyWhileProbing) {
  auto [shared, rx] = make_video_shared(16);
  Instant t = Clock::now();
  PresentReport(shared, {}, t, t, t, nullptr)(t, true);  // probe off: no record, no sample
  EXPECT_TRUE(render_latency_samples(*shared).empty());
  render_set_latency_probe(*shared, true);
  for (int i = 0; i < 2001; ++i) {
    auto rec = std::make_shared<ProbeRecord>();
    rec->fill(ProbeResult{true, std::uint64_t(i), false, 0});
    PresentReport(shared, {}, t, t, t, rec)(t + std::chrono::milliseconds(i), true);
  }
  auto samples = render_latency_samples(*shared);
  ASSERT_EQ(samples.size(), 2000u);
  ASSERT_TRUE(samples.front().probe);
  EXPECT_EQ(samples.front().probe->capture_ms, 1u);
  EXPECT_TRUE(samples.back().estimated);
  render_set_latency_probe(*shared, false);
  EXPECT_EQ(render_latency_samples(*shared).size(), 2000u);  // kept when switched off
  render_set_latency_probe(*shared, true);
  EXPECT_TRUE(render_latency_samples(*shared).empty());      // emptied when switched on
}

// A sample carries the frame's and the renderer's finer steps, which the latency log writes.
TEST(PresentReport, ASampleCarriesTheFramesAndTheRenderersSteps) {
  auto [shared, rx] = make_video_shared(16);
  render_set_latency_probe(*shared, true);
  const Instant t = Clock::now();
  DecodedFrame frame;
  frame.received = t;
  frame.last_arrival = t + 2ms;
  frame.assembled = t + 3ms;
  frame.decode_start = t + 4ms;
  frame.decoded = t + 6ms;
  frame.timestamp = 0xDEADBEEF;
  auto rec = std::make_shared<ProbeRecord>();
  rec->fill(ProbeResult{true, 1, false, 0});
  PresentReport report(shared, {}, frame.received, frame.assembled, frame.decoded, rec);
  report.set_frame_steps(frame, t + 7ms);
  const PresentSteps steps{t + 8ms, t + 9ms, t + 10ms, t + 11ms, t + 12ms};
  report(t + 13ms, true, &steps);
  auto samples = render_latency_samples(*shared);
  ASSERT_EQ(samples.size(), 1u);
  const SampleSteps& s = samples[0].steps;
  EXPECT_EQ(s.timestamp, 0xDEADBEEFu);
  const double base = s.received_ms;
  const double got[] = {s.received_last_ms, s.assembled_ms, s.decode_start_ms, s.decoded_ms, s.taken_ms,
                        s.convert_start_ms, s.converted_ms, s.dispatched_ms, s.paint_start_ms, s.paint_end_ms,
                        s.presented_ms};
  const double want[] = {2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13};
  for (std::size_t i = 0; i < std::size(want); ++i) EXPECT_NEAR(got[i] - base, want[i], 0.01) << i;
  EXPECT_NEAR(base, double(samples[0].received_ms), 1.0);
}

// The pacing of presents on a 60 Hz display: a 60 fps stream whose pictures arrive up to 5 ms early
// or late is never held back, one at 2000 fps is shown about 66 times a second, and without a
// refresh interval nothing waits.
TEST(RenderThread, PresentsArePacedToTheDisplayWithoutHoldingBackAStreamAtItsRate) {
  const auto refresh = std::chrono::microseconds(16667);
  const Instant t0 = Clock::now();
  struct Stream {
    const char* name;
    std::chrono::microseconds refresh, period, jitter;
    int most_per_second;
  };
  const Stream streams[] = {
      {"60 fps with jitter", refresh, std::chrono::microseconds(16667), std::chrono::microseconds(5000), 61},
      {"2000 fps", refresh, std::chrono::microseconds(500), std::chrono::microseconds(0), 66 + 4},
      {"2000 fps unpaced", std::chrono::microseconds(0), std::chrono::microseconds(500), std::chrono::microseconds(0), 2000},
  };
  for (const Stream& s : streams) {
    SCOPED_TRACE(s.name);
    RateBudget budget = present_budget(s.refresh);
    std::uint32_t x = 12345;
    int presented = 0, held = 0;
    for (int i = 0; i < 2000 && s.period * i < std::chrono::seconds(1); ++i) {
      x = x * 1664525u + 1013904223u;
      const auto jitter = s.jitter.count() ? std::chrono::microseconds(x % (2 * s.jitter.count() + 1)) - s.jitter
                                           : std::chrono::microseconds(0);
      const Instant arrival = t0 + s.period * i + jitter;
      if (budget.next_allowed(arrival) > arrival) {
        ++held;
        continue;  // waits, and a newer picture takes its place
      }
      budget.take(arrival);
      ++presented;
    }
    EXPECT_LE(presented, s.most_per_second);
    if (s.period == refresh) { EXPECT_EQ(held, 0); }
    if (s.refresh.count() == 0) { EXPECT_EQ(held, 0); }
  }
}

TEST(RenderThread, DrawsNewestFrameRedrawsOnLayoutAndStops) {
  auto [shared, rx] = make_video_shared(16);
  Events ev;
  auto log = std::make_shared<testing::FakeRendererLog>();
  testing::FakeRendererScript script;
  script.no_drawable_first = 2;  // the thread retries until the surface hands out a drawable
  std::thread th(render_thread, std::make_unique<testing::FakeRenderer>(log, script), shared, ev.sink());

  publish(*shared, gray_frame(64, 48, Clock::now()));  // no layout yet: nothing drawn
  render_set_layout(*shared, *make_layout(0, 0, 64, 48, 64, 48, 1, true, false));
  ASSERT_TRUE(log->wait_frames(1, 5s));
  render_set_layout(*shared, *make_layout(0, 0, 32, 24, 64, 48, 1, true, false));  // a redraw
  ASSERT_TRUE(log->wait_frames(2, 5s));
  release_pipeline(*shared);
  th.join();

  auto s = shared->stats.snapshot();
  EXPECT_EQ(s.frames_rendered, 1u);  // the redraw is not counted
  EXPECT_EQ(ev.count_first(), 1);
  EXPECT_EQ(s.drawable_width, 64u);
  EXPECT_DOUBLE_EQ(s.viewport[2], 32);
  EXPECT_EQ(s.present_diag["timeouts"], 2);
}

// The first-frame event means a picture on the screen: a frame drawn while the page still covers
// it (its layout not visible yet) is not one; the redraw when the page shows it is.
TEST(RenderThread, TheFirstFrameEventWaitsUntilThePageShowsThePicture) {
  auto [shared, rx] = make_video_shared(16);
  Events ev;
  auto log = std::make_shared<testing::FakeRendererLog>();
  std::thread th(render_thread, std::make_unique<testing::FakeRenderer>(log), shared, ev.sink());

  render_set_layout(*shared, *make_layout(0, 0, 64, 48, 64, 48, 1, false, false));
  publish(*shared, gray_frame(64, 48, Clock::now()));
  ASSERT_TRUE(log->wait_frames(1, 5s));
  publish(*shared, gray_frame(64, 48, Clock::now()));
  ASSERT_TRUE(log->wait_frames(2, 5s));
  EXPECT_EQ(ev.count_first(), 0) << "a frame the page still covered counted as shown";
  render_set_layout(*shared, *make_layout(0, 0, 64, 48, 64, 48, 1, true, false));
  ASSERT_TRUE(log->wait_frames(3, 5s));
  publish(*shared, gray_frame(64, 48, Clock::now()));
  ASSERT_TRUE(log->wait_frames(4, 5s));
  release_pipeline(*shared);
  th.join();
  EXPECT_EQ(ev.count_first(), 1);
  EXPECT_EQ(shared->stats.snapshot().frames_rendered, 3u);  // the redraw is not counted
}

TEST(RenderThread, RendererErrorIsFatal) {
  auto [shared, rx] = make_video_shared(16);
  Events ev;
  auto log = std::make_shared<testing::FakeRendererLog>();
  testing::FakeRendererScript script;
  script.fail_render = "GL 出错";
  render_set_layout(*shared, *make_layout(0, 0, 64, 48, 64, 48, 1, true, false));
  render_thread(std::make_unique<testing::FakeRenderer>(log, script), shared, ev.sink());
  ASSERT_EQ(ev.list.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Fatal>(ev.list[0]));
  EXPECT_EQ(std::get<Fatal>(ev.list[0]).text, "呈现失败：GL 出错");
}

}  // namespace
}  // namespace molvex_viewer
