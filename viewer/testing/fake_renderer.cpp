/*
 * Records what a renderer would do, under a script that can withhold the drawable, fail renders or
 * slow preparation, so tests can wait on and inspect the results. FakeRendererLog is shared and
 * locked, so test threads may read it while the render thread writes; FakeRenderer keeps its own
 * unlocked counters for its stats. A render takes the drawable through set_drawable_size, draws
 * and releases it, so each frame needs a fresh hold.
 */
#include "viewer/testing/fake_renderer.hpp"

#include <thread>

namespace molvex_viewer::testing {

void FakeRendererLog::record(DrawnFrame drawn) {
  std::lock_guard lock(mutex_);
  // Only frames with a picture count toward wait_frames; clears are recorded but not counted.
  if (drawn.frame) ++with_picture_;
  drawn_.push_back(std::move(drawn));
  changed_.notify_all();
}

void FakeRendererLog::count_drawable_call() {
  std::lock_guard lock(mutex_);
  ++drawable_calls_;
}

void FakeRendererLog::record_prepare(std::uint32_t width, std::uint32_t height) {
  std::lock_guard lock(mutex_);
  prepared_.emplace_back(width, height);
  changed_.notify_all();
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> FakeRendererLog::prepared() const {
  std::lock_guard lock(mutex_);
  return prepared_;
}

void FakeRendererLog::record_gave_way() {
  std::lock_guard lock(mutex_);
  ++gave_way_;
}

int FakeRendererLog::gave_way() const {
  std::lock_guard lock(mutex_);
  return gave_way_;
}

void FakeRenderer::prepare(const ScaledLayout&, std::uint32_t picture_w, std::uint32_t picture_h,
                           const std::function<bool()>& give_way) {
  log_->record_prepare(picture_w, picture_h);
  // Polls give_way about every millisecond until prepare_takes elapses; with a zero duration it
  // only records the request.
  const auto end = Clock::now() + script_.prepare_takes;
  while (Clock::now() < end) {
    if (give_way && give_way()) {
      log_->record_gave_way();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<DrawnFrame> FakeRendererLog::drawn() const {
  std::lock_guard lock(mutex_);
  return drawn_;
}

std::size_t FakeRendererLog::drawn_count() const {
  std::lock_guard lock(mutex_);
  return drawn_.size();
}

std::size_t FakeRendererLog::frames_with_picture() const {
  std::lock_guard lock(mutex_);
  return with_picture_;
}

int FakeRendererLog::drawable_calls() const {
  std::lock_guard lock(mutex_);
  return drawable_calls_;
}

bool FakeRendererLog::wait_frames(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return with_picture_ >= n; });
}

RenderResult FakeRenderer::set_drawable_size(const ScaledLayout&) {
  log_->count_drawable_call();
  // A hold left by an earlier call is reused without counting another wait.
  if (held_) return true;
  ++waits_;
  // The first no_drawable_first requests fail and count as timeouts, e.g. 2 makes the first two
  // calls answer false.
  if (script_.no_drawable_first > 0) {
    --script_.no_drawable_first;
    ++timeouts_;
    return false;
  }
  held_ = true;
  return true;
}

RenderResult FakeRenderer::render(const FrameRef& frame, const ScaledLayout& layout, PresentReport report) {
  // A scripted failure is returned before the drawable is taken.
  if (script_.fail_render) return RenderError{*script_.fail_render};
  auto held = set_drawable_size(layout);
  // A refusal or error from taking the drawable is passed back unchanged, and nothing is recorded.
  if (!std::holds_alternative<bool>(held) || !std::get<bool>(held)) return held;
  held_ = false;
  // A clear (null frame) records an empty viewport.
  Viewport fit = frame ? fit_viewport(layout, frame->picture.width, frame->picture.height) : Viewport{};
  log_->record(DrawnFrame{frame, layout, fit});
  if (script_.report_presented) {
    ++shown_;
    report(Clock::now(), true);
  }
  return true;
}

nlohmann::ordered_json FakeRenderer::stats_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["waits"] = waits_;
  // Wait times are fixed at zero and handlers equals shown, because presents are reported at once.
  j["avgWaitMs"] = 0.0;
  j["maxWaitMs"] = 0.0;
  j["timeouts"] = timeouts_;
  j["handlers"] = shown_;
  j["notShown"] = 0;
  j["shown"] = shown_;
  return j;
}

}  // namespace molvex_viewer::testing
