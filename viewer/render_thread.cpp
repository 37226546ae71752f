#include "viewer/render_thread.hpp"

#include <thread>

#include "core/base/clock.hpp"
#include "core/base/log.hpp"
#include "core/base/panic.hpp"
#include "viewer/latency_probe.hpp"

namespace molvex_viewer {
namespace {

// Presents a refresh may take, and how many may follow each other after a quiet spell (pictures
// that a stall let decode together). A limit of exactly one present a refresh holds every picture
// that comes early until a refresh has passed since the last, which for a stream at the display's
// rate adds 0-16 ms at random, as aligning paints to GTK's frame clock did (replayed on the decode
// instants of hd sessions: most pictures held, 10-16 ms on average; with these values under 0.5 %).
// A flood is shown at the same rate whatever the burst.
constexpr double kPresentsPerRefresh = 1.1;
constexpr std::uint32_t kPresentBurst = 4;

struct Current {
  FrameRef frame;
  Instant assembled{};
  Instant decoded{};
};

void store_draw_stats(VideoShared& shared, const ScaledLayout& layout, const Viewport& fit) {
  std::lock_guard lock(shared.stats.mutex);
  PipelineStats& s = shared.stats.stats;
  s.drawable_width = layout.drawable_width;
  s.drawable_height = layout.drawable_height;
  if (fit.state == FitState::nothing) {
    s.viewport = {0, 0, 0, 0};
  } else {
    s.viewport = {fit.x, fit.y, fit.width, fit.height};
  }
}

// One pass's work; false ends the thread.
void run(Renderer& renderer, const std::shared_ptr<VideoShared>& shared_ptr, const VideoEventSink& sink) {
  VideoShared& shared = *shared_ptr;
  RenderControl& rc = shared.render;
  Current current;
  bool prepared = false;  // for the first picture, or it came first
  RateBudget presents = present_budget(renderer.refresh_interval());
  auto fatal = [&](const std::string& text) {
    if (sink) sink(Fatal{"呈现失败：" + text});
  };
  for (;;) {
    ScaledLayout scaled;
    {
      std::unique_lock lock(rc.mutex);
      rc.wake.wait(lock, [&] { return rc.dirty || rc.stop; });
      // Pictures faster than the display wait here: the newest is taken when it may be shown.
      const Instant allowed = presents.next_allowed(Clock::now());
      if (allowed > Clock::now()) rc.wake.wait_until(lock, allowed, [&] { return rc.stop; });
      if (rc.stop) return;
      if (!rc.layout) {
        rc.dirty = false;
        continue;
      }
      scaled = scale_layout(*rc.layout);
    }
    const Instant asked = Clock::now();
    if (!prepared && !current.frame) {
      // The first picture's size is known before it is decoded: what its render does once is done
      // now, beside the decode, not after it.
      std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
      {
        std::lock_guard lock(rc.mutex);
        if (!rc.slot.frame) size = rc.announced;
      }
      // For the place the picture takes once the page shows it: the page turns to the picture on
      // this same size, so until then its box is laid out but reported hidden.
      ScaledLayout place = scaled;
      place.visible = true;
      if (size && fit_viewport(place, size->first, size->second).state != FitState::nothing) {
        // A first picture decoded meanwhile (or the end of the session) cuts the preparation down
        // to what that picture needs: on a busy machine its pages took 250-400 ms to come, longer
        // than the decode, and the picture waited for images made for the pictures after it, or
        // was replaced by the next one while it waited.
        renderer.prepare(place, size->first, size->second, [&rc] {
          std::lock_guard lock(rc.mutex);
          return rc.slot.decoded.has_value() || rc.stop;
        });
        prepared = true;
      }
    }
    RenderResult held = renderer.set_drawable_size(scaled);
    if (auto* err = std::get_if<RenderError>(&held)) return fatal(err->text);
    if (!std::get<bool>(held)) {
      if (Clock::now() - asked < Millis(2)) std::this_thread::sleep_for(Millis(5));
      continue;
    }
    std::optional<Instant> received;
    bool new_frame = false;
    Instant taken{};
    {
      std::lock_guard lock(rc.mutex);
      taken = Clock::now();
      if (rc.stop) return;
      rc.dirty = false;
      if (!rc.layout || !(scale_layout(*rc.layout) == scaled)) rc.dirty = true;
      if (rc.slot.decoded) {
        current.frame = rc.slot.frame;
        current.decoded = *rc.slot.decoded;
        current.assembled = rc.slot.frame ? rc.slot.frame->assembled : Instant{};
        received = rc.slot.frame ? std::optional<Instant>(rc.slot.frame->received) : std::nullopt;
        rc.slot.decoded.reset();
        new_frame = current.frame != nullptr;
      }
    }
    std::shared_ptr<ProbeRecord> probe;
    if (new_frame && shared.latency_probe.load()) probe = std::make_shared<ProbeRecord>();
    const DecodedFrame* frame = current.frame.get();
    const Viewport fit = frame ? fit_viewport(scaled, frame->picture.width, frame->picture.height) : Viewport{};
    PresentReport report(shared_ptr, sink, new_frame ? received : std::nullopt, current.assembled, current.decoded,
                         probe, fit.state != FitState::nothing);
    if (probe && frame) report.set_frame_steps(*frame, taken);
    presents.take(Clock::now());
    RenderResult drawn = renderer.render(current.frame, scaled, std::move(report));
    {
      auto diag = renderer.stats_json();
      std::lock_guard lock(shared.stats.mutex);
      shared.stats.stats.present_diag = std::move(diag);
    }
    if (probe && frame) {
      std::optional<ProbeRegion> region;
      {
        std::lock_guard lock(shared.probe_region_mutex);
        region = shared.probe_region;
      }
      probe->fill(probe_picture(frame->picture, region, molvex_core::now_unix_ms()));
    }
    if (auto* err = std::get_if<RenderError>(&drawn)) return fatal(err->text);
    if (std::get<bool>(drawn)) {
      store_draw_stats(shared, scaled, fit);
    } else if (new_frame) {
      std::lock_guard lock(shared.stats.mutex);
      ++shared.stats.stats.not_drawn;
    }
  }
}

}  // namespace

RateBudget present_budget(Clock::duration refresh_interval) {
  return RateBudget(std::chrono::duration_cast<Clock::duration>(refresh_interval / kPresentsPerRefresh), kPresentBurst);
}

void render_thread(std::unique_ptr<Renderer> renderer, std::shared_ptr<VideoShared> shared, VideoEventSink sink) {
  auto failed = molvex_core::guarded("呈现线程", [&] { run(*renderer, shared, sink); });
  renderer.reset();
  if (failed) {
    molvex_core::log::error("molvex::native", "[viewer] {}", *failed);
    if (sink) sink(Fatal{"呈现线程异常退出"});
  }
}

}  // namespace molvex_viewer
