/*
 * Adapts a shared OpenGL picture view to the Renderer interface. set_drawable_size acquires a
 * hand-over slot from the view. render spends that slot on one PictureDraw, which holds the I420
 * planes, their placement, and callbacks for a dropped or presented frame. prepare hands the view
 * the picture size and placement ahead of any frame. The held flag links the first two: a slot
 * acquired for one size serves the next render at that size, and a started draw marks it spent.
 */
#include "viewer/session/gl_renderer.hpp"

#include "platform/glview/present_timing.hpp"
#include "viewer/colour_matrix.hpp"

namespace molvex_viewer {
namespace {

namespace gl = molvex_platform::glview;

// Where a picture goes in the drawable and which part of it is shown.
void place(gl::PictureDraw& draw, const Viewport& vp, bool bt709) {
  // Viewport fields become floats in drawable pixels. The texture window runs from (u, v) to (u +
  // u_extent, v + v_extent); for example, u 0.25 with u_extent 0.5 shows the middle half across.
  draw.x = static_cast<float>(vp.x);
  draw.y = static_cast<float>(vp.y);
  draw.w = static_cast<float>(vp.width);
  draw.h = static_cast<float>(vp.height);
  draw.u0 = static_cast<float>(vp.u);
  draw.v0 = static_cast<float>(vp.v);
  draw.u1 = static_cast<float>(vp.u + vp.u_extent);
  draw.v1 = static_cast<float>(vp.v + vp.v_extent);
  // Nearest sampling is used only when the picture maps pixel for pixel, so exact fits stay sharp.
  draw.nearest = vp.state == FitState::pixel_exact;
  draw.matrix = yuv_to_rgb_columns(bt709);
  draw.bt709 = bt709;
}

class GlRenderer : public Renderer {
 public:
  explicit GlRenderer(std::shared_ptr<gl::PictureView> view) : view_(std::move(view)) {}

  RenderResult set_drawable_size(const ScaledLayout& layout) override {
    // A new size, or a slot already spent, leads to a new acquire. An unchanged size with a slot
    // held returns true at once.
    if (held_ && layout.drawable_width == width_ && layout.drawable_height == height_) return true;
    width_ = layout.drawable_width;
    height_ = layout.drawable_height;
    held_ = view_->acquire();
    return held_;
  }

  RenderResult render(const FrameRef& frame, const ScaledLayout& layout, PresentReport report) override {
    auto held = set_drawable_size(layout);
    // A failed acquire means no slot, and so no draw this time.
    if (!std::get<bool>(held)) return false;
    // This draw uses up the slot, so the next call acquires again even at the same size.
    held_ = false;
    gl::PictureDraw draw;
    draw.drawable_w = static_cast<int>(layout.drawable_width);
    draw.drawable_h = static_cast<int>(layout.drawable_height);
    if (frame) {
      const DecodedPicture& p = frame->picture;
      const Viewport vp = fit_viewport(layout, p.width, p.height);
      // A picture in another layout, or one with nothing to show, leaves draw.frame empty; the
      // submitted draw then only clears the surface.
      if (vp.state != FitState::nothing && p.layout == PixelLayout::i420) {
        place(draw, vp, p.bt709);
        gl::PictureFrame f;
        f.width = static_cast<int>(p.width);
        f.height = static_cast<int>(p.height);
        f.y = p.planes[0].data;
        f.u = p.planes[1].data;
        f.v = p.planes[2].data;
        f.y_stride = static_cast<int>(p.planes[0].stride);
        f.u_stride = static_cast<int>(p.planes[1].stride);
        f.v_stride = static_cast<int>(p.planes[2].stride);
        f.keep = frame;  // the decoder's planes stay alive until the main thread uploaded them
        f.sequence = p.sequence;
        f.still_rows = p.still_rows;
        draw.frame = std::move(f);
      }
    }
    if (frame) draw.ready = frame->decoded;
    // on_dropped copies report before on_presented moves it, so these two lines must keep this
    // order.
    draw.on_dropped = [report] { report.dropped(); };
    // The view fills these times; the presented callback reads them through the shared pointer
    // when it runs.
    auto times = std::make_shared<gl::PresentedTimes>();
    draw.times_out = times;
    draw.on_presented = [report = std::move(report), times](Instant at, bool estimated) {
      const PresentSteps steps{times->submit_start, times->submitted, times->dispatched, times->render_start,
                               times->render_end};
      report(at, estimated, &steps);
    };
    if (auto e = view_->submit(std::move(draw))) return RenderError{*e};
    return true;  // a cleared surface is presented even when nothing was drawn into it
  }

  void prepare(const ScaledLayout& layout, std::uint32_t picture_w, std::uint32_t picture_h,
               const std::function<bool()>& give_way) override {
    const Viewport vp = fit_viewport(layout, picture_w, picture_h);
    if (vp.state == FitState::nothing) return;
    gl::PictureDraw where;
    where.drawable_w = static_cast<int>(layout.drawable_width);
    where.drawable_h = static_cast<int>(layout.drawable_height);
    place(where, vp, false);
    view_->prepare(static_cast<int>(picture_w), static_cast<int>(picture_h), where, give_way);
  }

  nlohmann::ordered_json stats_json() const override { return view_->stats_json(); }
  Clock::duration refresh_interval() const override { return view_->refresh_interval(); }

 private:
  std::shared_ptr<gl::PictureView> view_;
  bool held_ = false;
  std::uint32_t width_ = 0, height_ = 0;
};

}  // namespace

std::unique_ptr<Renderer> make_gl_renderer(std::shared_ptr<gl::PictureView> view) {
  return std::make_unique<GlRenderer>(std::move(view));
}

}  // namespace molvex_viewer
