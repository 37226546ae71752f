#pragma once
// A renderer without a window for tests and benchmarks: it records every frame it is asked to draw
// and reports each drawn frame at once as presented (estimated, as GL without a compositor does).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "viewer/renderer.hpp"

namespace molvex_viewer::testing {

struct FakeRendererScript {
  int no_drawable_first = 0;             // set_drawable_size answers false this many times first
  std::optional<std::string> fail_render;// render fails with this text
  bool report_presented = true;          // call the report right after drawing
  Clock::duration refresh_interval{};    // as a display's; zero: presents are not paced
  Clock::duration prepare_takes{};       // prepare works this long unless told to give way first
};

struct DrawnFrame {
  FrameRef frame;  // null for a clear
  ScaledLayout layout;
  Viewport fit;
};

class FakeRendererLog {
 public:
  void record(DrawnFrame drawn);
  void count_drawable_call();
  void record_prepare(std::uint32_t width, std::uint32_t height);
  // The picture sizes the renderer was asked to prepare for, in order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> prepared() const;
  void record_gave_way();
  // Preparations that stopped early because the render thread asked them to give way.
  int gave_way() const;
  std::vector<DrawnFrame> drawn() const;
  std::size_t drawn_count() const;
  std::size_t frames_with_picture() const;
  int drawable_calls() const;
  // Waits until at least n draws with a picture happened; false after `timeout`.
  bool wait_frames(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<DrawnFrame> drawn_;
  std::size_t with_picture_ = 0;
  int drawable_calls_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> prepared_;
  int gave_way_ = 0;
};

class FakeRenderer final : public Renderer {
 public:
  explicit FakeRenderer(std::shared_ptr<FakeRendererLog> log, FakeRendererScript script = {})
      : log_(std::move(log)), script_(std::move(script)) {}
  RenderResult set_drawable_size(const ScaledLayout& layout) override;
  RenderResult render(const FrameRef& frame, const ScaledLayout& layout, PresentReport report) override;
  void prepare(const ScaledLayout&, std::uint32_t picture_w, std::uint32_t picture_h,
               const std::function<bool()>& give_way) override;
  nlohmann::ordered_json stats_json() const override;
  Clock::duration refresh_interval() const override { return script_.refresh_interval; }

 private:
  std::shared_ptr<FakeRendererLog> log_;
  FakeRendererScript script_;
  bool held_ = false;
  int waits_ = 0, timeouts_ = 0, shown_ = 0;
};

}  // namespace molvex_viewer::testing
