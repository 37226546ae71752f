#pragma once
// What the render thread drives: the drawing surface under the viewer page. The OpenGL renderer is
// the real one; testing/fake_renderer.hpp records what it is asked to draw.
//
// The render thread, once per pass: set_drawable_size(layout) until it holds a drawable, then
// render(frame, layout, report). A renderer draws the frame's picture into fit_viewport(layout,
// picture size) (colour matrix: yuv_to_rgb_columns(picture.bt709)), presents, and calls `report`
// once when the picture was shown: with the presentation instant and estimated = false when the
// surface told it, or with the instant after the swap and estimated = true when it cannot know
// (GL without a compositor). A frame that is not drawn drops its report without calling it; a
// renderer that replaces a frame still waiting for the screen with a newer one calls
// report.dropped() for it.
#include <functional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "viewer/clock.hpp"
#include "viewer/decoded_frame.hpp"
#include "viewer/layout.hpp"
#include "viewer/present_report.hpp"

namespace molvex_viewer {

struct RenderError {
  std::string text;
};

// true: drawn / a drawable is held; false: not drawn / no drawable yet (the thread retries).
using RenderResult = std::variant<bool, RenderError>;

class Renderer {
 public:
  virtual ~Renderer() = default;
  // Matches the surface to the layout's drawable size and acquires the next drawable.
  virtual RenderResult set_drawable_size(const ScaledLayout& layout) = 0;
  // frame may be null (clear only); a renderer may keep the reference while the GPU reads the
  // planes. Called on the render thread only.
  virtual RenderResult render(const FrameRef& frame, const ScaledLayout& layout, PresentReport report) = 0;
  // Before the first picture, once its size is known: whatever the first render of a picture of
  // that size in this layout does only once is done now. `give_way` turns true once the picture has
  // been decoded: the renderer then finishes only what that picture's render needs and leaves the
  // rest, so the picture never waits for work done for later ones. Called on the
  // render thread only.
  virtual void prepare(const ScaledLayout& layout, std::uint32_t picture_w, std::uint32_t picture_h,
                       const std::function<bool()>& give_way) {
    (void)layout, (void)picture_w, (void)picture_h, (void)give_way;
  }
  // Diagnostics ("presentDiag"): the renderer's own counters, passed through to the page's stats
  // as they are (the GL view's: "waits", "handlers", "notShown").
  virtual nlohmann::ordered_json stats_json() const = 0;
  // The display's refresh interval: the render thread presents about once a refresh at most, and a
  // picture that comes sooner waits there, where a newer one replaces it before it is converted or
  // painted. Zero: presents are not paced.
  virtual Clock::duration refresh_interval() const { return Clock::duration::zero(); }
};

}  // namespace molvex_viewer
