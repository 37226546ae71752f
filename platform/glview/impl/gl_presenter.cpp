#include "gl_presenter.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include <epoxy/gl.h>
#include <epoxy/glx.h>
#include <fmt/format.h>
#include <gdk/gdkx.h>

#include "core/base/log.hpp"
#include "gl_program.hpp"
#include "picture_diff.hpp"

namespace molvex_platform::glview {
namespace {

using Parts = std::optional<std::vector<cairo_rectangle_int_t>>;

class GlPresenter final : public PictureView::Impl {
 public:
  explicit GlPresenter(GlProgram* program) : program_(program) {}

  // The textures are made on the main thread at the first upload: nothing to prepare.

  void work_on(const PictureDraw& draw) override {
    // The textures are brought up to date with only the parts that changed.
    worked_parts_.reset();
    if (draw.frame) worked_parts_ = diff_.update(*draw.frame);
  }

  void hand_over_locked(const PictureDraw& draw) override {
    if (!draw.frame) return;
    Parts parts = std::move(worked_parts_);
    // Pictures not yet uploaded take their parts along.
    if (parts_waiting_) {
      if (parts && pending_parts_) {
        parts->insert(parts->end(), pending_parts_->begin(), pending_parts_->end());
        if (parts->size() > 2 * PictureDiff::kMostRects) {
          cairo_rectangle_int_t all = parts->front();
          for (const cairo_rectangle_int_t& c : *parts) all = unite(all, c);
          parts->assign(1, all);
        }
      } else {
        parts.reset();
      }
    }
    pending_parts_ = std::move(parts);
    parts_waiting_ = true;
  }

  void take_locked(const std::optional<PictureDraw>& next) override {
    taken_parts_.reset();
    // A clear leaves the textures as they are: the parts wait for the next picture.
    if (next && next->frame && std::exchange(parts_waiting_, false)) taken_parts_ = std::move(pending_parts_);
  }

  void request_paint() override { gtk_gl_area_queue_render(GTK_GL_AREA(area)); }

  void restart() override {
    current.reset();
    gtk_gl_area_queue_render(GTK_GL_AREA(area));
  }

  void release(GtkWidget* widget) override {
    gtk_gl_area_make_current(GTK_GL_AREA(widget));
    if (!gtk_gl_area_get_error(GTK_GL_AREA(widget))) delete program_;
    program_ = nullptr;
  }

  gboolean render(GtkGLArea* gl_area);

 private:
  GlProgram* program_ = nullptr;  // main thread
  Parts taken_parts_;             // main thread: what to upload of the taken picture; none: all
  PictureDiff diff_;              // convert_mutex
  Parts worked_parts_;            // convert_mutex
  // mutex: the parts of the pictures submitted since the last one uploaded in which they differ
  // from it (none: all of it), while `parts_waiting_`.
  Parts pending_parts_;
  bool parts_waiting_ = false;
};

gboolean GlPresenter::render(GtkGLArea* gl_area) {
  Taken taken = take_pending(*this);
  const bool next = taken.next.has_value();
  // Black around a picture; without one, the page's backdrop in one colour (its middle).
  const bool picture = next ? taken.next->frame.has_value() : current && current->frame;
  if (picture) {
    glClearColor(0.f, 0.f, 0.f, 1.f);
  } else {
    glClearColor(float((kBackdropFrom[0] + kBackdropTo[0]) / 2), float((kBackdropFrom[1] + kBackdropTo[1]) / 2),
                 float((kBackdropFrom[2] + kBackdropTo[2]) / 2), 1.f);
  }
  glClear(GL_COLOR_BUFFER_BIT);
  if (!program_) return TRUE;
  if (next) {
    if (taken.next->frame) {
      const PictureFrame& f = *taken.next->frame;
      program_->upload(f.width, f.height, {f.y, f.y_stride}, {f.u, f.u_stride}, {f.v, f.v_stride}, taken_parts_);
      taken.next->frame->keep.reset();  // the textures hold the picture now
    }
    make_current(*this, taken);
  }
  if (!current || !current->frame || !program_->has_picture()) return TRUE;
  const PictureDraw& d = *current;
  if (d.w < 0.5f || d.h < 0.5f) return TRUE;
  // The page's box is in drawable pixels with the origin top-left; GL's viewport is in the area's
  // framebuffer pixels with the origin bottom-left. Both cover the same window area.
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(gl_area));
  const double fb_w = gtk_widget_get_allocated_width(GTK_WIDGET(gl_area)) * scale;
  const double fb_h = gtk_widget_get_allocated_height(GTK_WIDGET(gl_area)) * scale;
  const double sx = fb_w / std::max(1, d.drawable_w), sy = fb_h / std::max(1, d.drawable_h);
  const long vx = std::lround(d.x * sx), vw = std::lround(d.w * sx), vh = std::lround(d.h * sy);
  const long vy = std::lround(fb_h - (d.y + d.h) * sy);
  glViewport(static_cast<GLint>(vx), static_cast<GLint>(vy), static_cast<GLsizei>(vw), static_cast<GLsizei>(vh));
  program_->draw({d.u0, d.v0, d.u1, d.v1}, d.matrix, d.nearest);
  drawn.fetch_add(1);
  if (next && !presented.empty()) presented.back().times.render_end = std::chrono::steady_clock::now();
  return TRUE;
}

gboolean on_render(GtkGLArea* area, GdkGLContext*, gpointer data) {
  return static_cast<GlPresenter*>(static_cast<ImplPtr*>(data)->get())->render(area);
}

void set_swap_interval_zero(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (!GDK_IS_X11_DISPLAY(display)) return;
  Display* x = gdk_x11_display_get_xdisplay(display);
  const int screen = DefaultScreen(x);
  if (epoxy_has_glx_extension(x, screen, "GLX_MESA_swap_control")) {
    glXSwapIntervalMESA(0);
  } else if (epoxy_has_glx_extension(x, screen, "GLX_EXT_swap_control")) {
    GdkWindow* window = gtk_widget_get_window(widget);
    if (window) glXSwapIntervalEXT(x, gdk_x11_window_get_xid(window), 0);
  }
}

}  // namespace

std::variant<ImplPtr, std::string> make_gl_presenter(GtkWidget* widget) {
  GtkGLArea* area = GTK_GL_AREA(widget);
  gtk_gl_area_set_has_alpha(area, FALSE);
  gtk_gl_area_set_auto_render(area, FALSE);
  gtk_widget_show(widget);
  gtk_widget_realize(widget);
  gtk_gl_area_make_current(area);
  if (GError* error = gtk_gl_area_get_error(area)) {
    return fmt::format("OpenGL 初始化失败：{}", error->message ? error->message : "");
  }
  auto program = GlProgram::create();
  if (auto* e = std::get_if<std::string>(&program)) return fmt::format("OpenGL 初始化失败：{}", *e);
  auto impl = std::make_shared<GlPresenter>(std::get<GlProgram*>(program));
  impl->area = widget;
  if (vsync_off_from_env()) set_swap_interval_zero(widget);
  connect_view(widget, "render", G_CALLBACK(on_render), impl);
  molvex_core::log::info(kViewLog, "[native] 画面视图已就绪（OpenGL {}）",
                         reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
  return ImplPtr(impl);
}

}  // namespace molvex_platform::glview
