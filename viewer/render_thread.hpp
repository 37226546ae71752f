#pragma once
// The render thread ("molvex-present"): draws the newest decoded frame at the place the page
// reports, redraws on layout changes, and keeps the presentation statistics and latency probe.
#include <memory>

#include "viewer/rate_budget.hpp"
#include "viewer/renderer.hpp"
#include "viewer/video_shared.hpp"

namespace molvex_viewer {

// How often the thread presents on a display with this refresh interval (zero: as often as pictures
// come): a little above the display's rate, with short bursts, so that a stream at that rate is
// never held back by the jitter of its arrivals while a faster one is shown at about that rate.
RateBudget present_budget(Clock::duration refresh_interval);

// The thread body. Runs until RenderControl's stop, a renderer error (Fatal "呈现失败：{}") or a
// panic (Fatal "呈现线程异常退出"). Releases the renderer at its end.
void render_thread(std::unique_ptr<Renderer> renderer, std::shared_ptr<VideoShared> shared, VideoEventSink sink);

}  // namespace molvex_viewer
