#include "platform/glview/picture_view.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <epoxy/gl.h>
#include <epoxy/glx.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "core/base/log.hpp"
#include "platform/glview/present_timing.hpp"
#include "platform/glview/presenter.hpp"
#include "platform/webview/viewer_surface.hpp"
#include "gl_program.hpp"
#include "soft_picture.hpp"

namespace molvex_platform::glview {
namespace {

namespace log = molvex_core::log;
constexpr std::string_view kLog = "molvex::native";
constexpr std::string_view kTimingLog = "molvex::present";
constexpr const char* kImplKey = "molvex-glview";
constexpr const char* kCanvasKey = "molvex-picture-canvas";  // on the overlay: the software presenter's area
constexpr std::int64_t kDefaultRefreshNs = 16'666'667;  // 60 Hz
// The hand-over of a picture runs with GTK's own repaints, below input and below WebKit's dispatch
// of the page's messages (G_PRIORITY_HIGH_IDLE). Where painting takes as long as pictures come (a
// busy core, software painting) a picture is always waiting: above that dispatch it held every
// message of the page back for as long as the stream went on.
constexpr int kPresentPriority = GDK_PRIORITY_REDRAW;

}  // namespace

// A converted picture and where it goes, in the area's pixels as they were when it was converted;
// with the parts (image pixels) in which it differs from the picture before it, when known.
struct SoftPicture {
  SoftImage image;
  int x = 0, y = 0;
  int area_w = 0, area_h = 0;
  std::optional<std::vector<cairo_rectangle_int_t>> changed;
};

struct PictureView::Impl {
  // Set at attach: a GtkDrawingArea painted with cairo instead of a GtkGLArea (see presenter.hpp).
  bool software = false;

  // Main thread only.
  GtkWidget* area = nullptr;  // cleared when the widget is destroyed
  GlProgram* program = nullptr;
  std::optional<PictureDraw> current;  // redrawn when GTK asks (expose, resize) without a new picture
  SoftPicture current_image;      // software: the current picture, ready to paint
  struct Drawn {
    PresentedFn fn;
    PresentedTimes times;
    std::shared_ptr<PresentedTimes> times_out;
  };
  std::deque<Drawn> presented;  // drawn, waiting for the frame clock's after-paint
  GdkFrameClock* clock = nullptr;
  gulong after_paint_id = 0, before_paint_id = 0;
  std::optional<TimePoint> paint_start;
  std::uint64_t unsynced_pixels = ~std::uint64_t{0} / 2;  // painted since the last XSync; the first paint syncs

  // Any thread.
  std::mutex mutex;
  std::optional<PictureDraw> pending;
  SoftPicture pending_image;  // software: the pending picture converted by the submitting thread
  // Software: a picture replaced by a clear took its differences along, so the next picture's own
  // differences (against that picture) do not tell what changed on the screen.
  bool changes_lost = false;
  // GL: the parts of the pictures submitted since the last one uploaded in which they differ from it
  // (none: all of it), while `gl_parts_waiting`.
  std::optional<std::vector<cairo_rectangle_int_t>> pending_parts;
  bool gl_parts_waiting = false;
  // Software: the area's size in device pixels, as last allocated, so pictures are converted to it.
  std::atomic<int> area_w{0}, area_h{0};
  TimePoint pending_submitted{}, pending_dispatched{}, pending_ready{}, pending_submit_start{};
  std::string error;  // set once the area is gone or its GL setup failed
  bool dispatched = false;  // the main thread has run the hand-over of the pending picture
  std::atomic<std::uint64_t> waits{0}, handlers{0}, not_shown{0}, drawn{0};
  std::atomic<std::int64_t> refresh_ns{kDefaultRefreshNs};
  PresentTiming timing;
  bool first_logged = false;  // main thread: the first picture's stages went to the log

  // The submitting thread's converter (software) or comparison (GL), used by one submit at a time.
  std::mutex convert_mutex;
  SoftConverter converter;
  PictureDiff gl_diff;

  void fail(std::string text) {
    std::lock_guard lock(mutex);
    if (error.empty()) error = std::move(text);
    pending.reset();
    pending_image = {};
  }
};

namespace {

using ImplPtr = std::shared_ptr<PictureView::Impl>;

// Without a compositor GTK reports no presentation time, so the moment the frame clock has painted
// the window stands in for it (estimated).
void flush_presented(PictureView::Impl& impl) {
  const auto now = std::chrono::steady_clock::now();
  while (!impl.presented.empty()) {
    PictureView::Impl::Drawn d = std::move(impl.presented.front());
    impl.presented.pop_front();
    impl.handlers.fetch_add(1);
    impl.not_shown.fetch_add(1);
    d.times.painted = now;
    impl.timing.presented(d.times);
    if (!impl.first_logged && d.times.ready != TimePoint{}) {
      impl.first_logged = true;
      auto ms = [](TimePoint a, TimePoint b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
      const PresentedTimes& t = d.times;
      log::debug(kLog, "[native] 第一帧呈现 ms：解码→开始交出 {:.1f}，交出本身 {:.1f}，→主线程 {:.1f}，→绘制 {:.1f}，"
                 "绘制 {:.1f}，→画完 {:.1f}",
                 ms(t.ready, t.submit_start), ms(t.submit_start, t.submitted), ms(t.submitted, t.dispatched),
                 ms(t.dispatched, t.render_start), ms(t.render_start, t.render_end), ms(t.render_end, t.painted));
    }
    if (d.times_out) *d.times_out = d.times;
    if (d.fn) d.fn(now, true);
  }
}

void log_timing(PictureView::Impl& impl) {
  auto s = impl.timing.take_due(std::chrono::steady_clock::now());
  if (!s) return;
  auto f = [](const StageFigures& x) { return fmt::format("{:.1f}/{:.1f}", x.median_ms, x.p95_ms); };
  log::debug(kTimingLog,
             "[native] 呈现 {:.1f}s：交出 {} 帧（被替换 {}），上屏 {}，重绘 {} 次；中位/p95 ms：交出→主线程 {}，→绘制 {}，"
             "绘制 {}，→画完 {}，整次重绘 {}，解码→交出 {}，交出本身 {}",
             s->seconds, s->submitted, s->replaced, s->presented, s->paints, f(s->dispatch), f(s->schedule),
             f(s->draw), f(s->finish), f(s->paint), f(s->reach), f(s->convert));
}

void on_before_paint(GdkFrameClock*, gpointer data) {
  static_cast<ImplPtr*>(data)->get()->paint_start = std::chrono::steady_clock::now();
}

void on_after_paint(GdkFrameClock*, gpointer data) {
  PictureView::Impl& impl = *static_cast<ImplPtr*>(data)->get();
  // Only paints that put a picture up count: after a picture painted at once, the frame clock
  // still runs the paint it was asked for, with nothing left to draw.
  if (impl.paint_start && !impl.presented.empty()) {
    impl.timing.painted(*impl.paint_start, std::chrono::steady_clock::now());
  }
  impl.paint_start.reset();
  flush_presented(impl);
  log_timing(impl);
}

void watch_frame_clock(const ImplPtr& impl) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(impl->area);
  if (clock == impl->clock) return;
  if (impl->clock && impl->after_paint_id) g_signal_handler_disconnect(impl->clock, impl->after_paint_id);
  if (impl->clock && impl->before_paint_id) g_signal_handler_disconnect(impl->clock, impl->before_paint_id);
  impl->clock = clock;
  impl->after_paint_id = impl->before_paint_id = 0;
  if (clock) {
    auto release = [](gpointer data, GClosure*) { delete static_cast<ImplPtr*>(data); };
    impl->after_paint_id = g_signal_connect_data(clock, "after-paint", G_CALLBACK(on_after_paint), new ImplPtr(impl),
                                                 release, GConnectFlags(0));
    impl->before_paint_id = g_signal_connect_data(clock, "before-paint", G_CALLBACK(on_before_paint),
                                                  new ImplPtr(impl), release, GConnectFlags(0));
  }
}

// What a render or draw signal takes from the hand-over: the waiting picture, if any, with its
// instants so far.
struct Taken {
  std::optional<PictureDraw> next;
  std::optional<std::vector<cairo_rectangle_int_t>> parts;  // GL: what to upload of the picture; none: all
  SoftPicture image;
  PresentedTimes times;
};

Taken take_pending(PictureView::Impl& impl) {
  Taken t;
  t.times.render_start = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(impl.mutex);
    t.next = std::move(impl.pending);
    impl.pending.reset();
    // A clear leaves the textures as they are: the parts wait for the next picture.
    if (t.next && t.next->frame && std::exchange(impl.gl_parts_waiting, false)) t.parts = std::move(impl.pending_parts);
    t.image = std::move(impl.pending_image);
    t.times.submitted = impl.pending_submitted;
    t.times.ready = impl.pending_ready;
    t.times.submit_start = impl.pending_submit_start;
    t.times.dispatched = impl.pending_dispatched;
  }
  // A picture drawn earlier whose after-paint never came (the window was not painted) is reported
  // now rather than never.
  flush_presented(impl);
  return t;
}

// The taken picture becomes the current one (redrawn on expose); its report waits for after-paint.
void make_current(PictureView::Impl& impl, Taken& t) {
  t.times.render_end = std::chrono::steady_clock::now();
  impl.presented.push_back({std::move(t.next->on_presented), t.times, std::move(t.next->times_out)});
  t.next->on_presented = nullptr;
  impl.current = std::move(t.next);
}

// Until a session's first picture the area shows what the viewer page shows behind its cards
// (viewer.css: linear-gradient(160deg, #f5f5f7, #e8e8ed)). The page turns see-through while it
// waits for the picture, so its turn to the picture only takes its card away: a small repaint.
constexpr double kBackdropFrom[3] = {0xf5 / 255.0, 0xf5 / 255.0, 0xf7 / 255.0};
constexpr double kBackdropTo[3] = {0xe8 / 255.0, 0xe8 / 255.0, 0xed / 255.0};

void paint_backdrop(cairo_t* cr, double width, double height) {
  // CSS angles turn clockwise from "to top"; the gradient line spans the box's corners along it.
  const double angle = 160.0 * G_PI / 180.0;
  const double dx = std::sin(angle), dy = -std::cos(angle);
  const double half = (std::abs(width * dx) + std::abs(height * dy)) / 2;
  const double cx = width / 2, cy = height / 2;
  cairo_pattern_t* p = cairo_pattern_create_linear(cx - dx * half, cy - dy * half, cx + dx * half, cy + dy * half);
  cairo_pattern_add_color_stop_rgb(p, 0, kBackdropFrom[0], kBackdropFrom[1], kBackdropFrom[2]);
  cairo_pattern_add_color_stop_rgb(p, 1, kBackdropTo[0], kBackdropTo[1], kBackdropTo[2]);
  cairo_save(cr);
  cairo_set_source(cr, p);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_pattern_destroy(p);
}

gboolean on_render(GtkGLArea* area, GdkGLContext*, gpointer data) {
  PictureView::Impl& impl = *static_cast<ImplPtr*>(data)->get();
  Taken taken = take_pending(impl);
  const bool next = taken.next.has_value();
  // Black around a picture; without one, the page's backdrop in one colour (its middle).
  const bool picture = next ? taken.next->frame.has_value() : impl.current && impl.current->frame;
  if (picture) {
    glClearColor(0.f, 0.f, 0.f, 1.f);
  } else {
    glClearColor(float((kBackdropFrom[0] + kBackdropTo[0]) / 2), float((kBackdropFrom[1] + kBackdropTo[1]) / 2),
                 float((kBackdropFrom[2] + kBackdropTo[2]) / 2), 1.f);
  }
  glClear(GL_COLOR_BUFFER_BIT);
  if (!impl.program) return TRUE;
  if (next) {
    if (taken.next->frame) {
      const PictureFrame& f = *taken.next->frame;
      impl.program->upload(f.width, f.height, {f.y, f.y_stride}, {f.u, f.u_stride}, {f.v, f.v_stride}, taken.parts);
      taken.next->frame->keep.reset();  // the textures hold the picture now
    }
    make_current(impl, taken);
  }
  if (!impl.current || !impl.current->frame || !impl.program->has_picture()) return TRUE;
  const PictureDraw& d = *impl.current;
  if (d.w < 0.5f || d.h < 0.5f) return TRUE;
  // The page's box is in drawable pixels with the origin top-left; GL's viewport is in the area's
  // framebuffer pixels with the origin bottom-left. Both cover the same window area.
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(area));
  const double fb_w = gtk_widget_get_allocated_width(GTK_WIDGET(area)) * scale;
  const double fb_h = gtk_widget_get_allocated_height(GTK_WIDGET(area)) * scale;
  const double sx = fb_w / std::max(1, d.drawable_w), sy = fb_h / std::max(1, d.drawable_h);
  const long vx = std::lround(d.x * sx), vw = std::lround(d.w * sx), vh = std::lround(d.h * sy);
  const long vy = std::lround(fb_h - (d.y + d.h) * sy);
  glViewport(static_cast<GLint>(vx), static_cast<GLint>(vy), static_cast<GLsizei>(vw), static_cast<GLsizei>(vh));
  impl.program->draw({d.u0, d.v0, d.u1, d.v1}, d.matrix, d.nearest);
  impl.drawn.fetch_add(1);
  if (next && !impl.presented.empty()) impl.presented.back().times.render_end = std::chrono::steady_clock::now();
  return TRUE;
}

// The software presenter's picture rectangle in the area's device pixels, for an area of that size;
// none without a picture, or when the picture was made for another size (a resize is on its way).
std::optional<cairo_rectangle_int_t> picture_rect(const SoftPicture& pic, int area_w, int area_h) {
  if (!pic.image || pic.area_w != area_w || pic.area_h != area_h) return std::nullopt;
  return cairo_rectangle_int_t{pic.x, pic.y, cairo_image_surface_get_width(pic.image.get()),
                               cairo_image_surface_get_height(pic.image.get())};
}

cairo_rectangle_int_t unite(const cairo_rectangle_int_t& a, const cairo_rectangle_int_t& b) {
  const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const int x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

// What a new picture must repaint, in device pixels: where it differs from the picture shown when it
// takes that picture's place, else both places; none: the whole area (a place is not known for the
// area's present size).
std::optional<std::vector<cairo_rectangle_int_t>> repaint_rects(const SoftPicture& next, const SoftPicture& shown,
                                                                int area_w, int area_h) {
  const auto a = picture_rect(next, area_w, area_h), b = picture_rect(shown, area_w, area_h);
  if (!a || !b) return std::nullopt;
  std::vector<cairo_rectangle_int_t> rects;
  if (next.changed && a->x == b->x && a->y == b->y && a->width == b->width && a->height == b->height) {
    for (const cairo_rectangle_int_t& r : *next.changed) rects.push_back({r.x + a->x, r.y + a->y, r.width, r.height});
    // The same picture again still needs a paint, for its report: one pixel of it.
    if (rects.empty()) rects.push_back({a->x, a->y, 1, 1});
  } else {
    rects.push_back(unite(*a, *b));
  }
  return rects;
}

int area_device_width(GtkWidget* w) { return gtk_widget_get_allocated_width(w) * gtk_widget_get_scale_factor(w); }
int area_device_height(GtkWidget* w) { return gtk_widget_get_allocated_height(w) * gtk_widget_get_scale_factor(w); }

// Software, main thread: asks GTK to repaint what the waiting picture changes. Everything GTK
// repaints costs the X server a fill, the web view's layer blended over it and a copy to the
// window, so only the picture's place is invalidated, not the area (which spans the window).
void queue_picture_paint(PictureView::Impl& impl) {
  GtkWidget* w = impl.area;
  const int aw = area_device_width(w), ah = area_device_height(w);
  std::optional<std::vector<cairo_rectangle_int_t>> rects;
  {
    std::lock_guard lock(impl.mutex);
    if (impl.pending) rects = repaint_rects(impl.pending_image, impl.current_image, aw, ah);
  }
  if (!rects) {
    gtk_widget_queue_draw(w);
    return;
  }
  // The widget's own pixels, rounded outward.
  const int scale = gtk_widget_get_scale_factor(w);
  for (const cairo_rectangle_int_t& r : *rects) {
    const int x0 = r.x / scale, y0 = r.y / scale;
    const int x1 = (r.x + r.width + scale - 1) / scale, y1 = (r.y + r.height + scale - 1) / scale;
    gtk_widget_queue_draw_area(w, x0, y0, x1 - x0, y1 - y0);
  }
}

// The part of the area this paint covers, in device pixels; none when cairo cannot list it.
std::optional<std::shared_ptr<cairo_region_t>> painted_region(cairo_t* cr, int scale) {
  cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
  std::optional<std::shared_ptr<cairo_region_t>> out;
  if (list->status == CAIRO_STATUS_SUCCESS) {
    std::shared_ptr<cairo_region_t> region(cairo_region_create(), cairo_region_destroy);
    for (int i = 0; i < list->num_rectangles; ++i) {
      const cairo_rectangle_t& r = list->rectangles[i];
      const int x0 = static_cast<int>(std::floor(r.x * scale)), y0 = static_cast<int>(std::floor(r.y * scale));
      const int x1 = static_cast<int>(std::ceil((r.x + r.width) * scale));
      const int y1 = static_cast<int>(std::ceil((r.y + r.height) * scale));
      const cairo_rectangle_int_t box{x0, y0, x1 - x0, y1 - y0};
      cairo_region_union_rectangle(region.get(), &box);
    }
    out = std::move(region);
  }
  cairo_rectangle_list_destroy(list);
  return out;
}

// The software presenter's paint: the picture was converted to the size it is shown at by the
// submitting thread, so this only copies pixels (a plain blit when the drawable matches the area).
gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  PictureView::Impl& impl = *static_cast<ImplPtr*>(data)->get();
  Taken taken = take_pending(impl);
  const bool next = taken.next.has_value();
  const int scale = gtk_widget_get_scale_factor(widget);
  const int width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
  if (next) {
    // A new picture waits until the X server has done the ones before once they add up to the
    // area's pixels. cairo hands each picture to the server through shared memory and takes new
    // segments while older ones are still queued, so a server that falls behind (a loaded machine)
    // collected 300 MB of them and pictures seconds old; waiting keeps it about one area behind at
    // most, and the render thread replaces what it cannot take. A strip changing at the display's
    // rate waits once in a hundred paints, not in each (a round trip and two wake-ups a picture).
    GdkDisplay* display = gtk_widget_get_display(widget);
    const std::uint64_t area_pixels = std::uint64_t(std::max(1, width * scale)) * std::uint64_t(std::max(1, height * scale));
    if (impl.unsynced_pixels >= area_pixels && GDK_IS_X11_DISPLAY(display)) {
      XSync(gdk_x11_display_get_xdisplay(display), False);
      impl.unsynced_pixels = 0;
    }
    const bool has_frame = taken.next->frame.has_value();
    if (has_frame) taken.next->frame->keep.reset();  // converted already: the decoder may reuse its planes
    SoftPicture image = has_frame ? std::move(taken.image) : SoftPicture{};
    // A picture that came after the repaint was asked for may need more than this paint covers (it
    // moved, or the area was asked only for a part): the rest follows in a paint of the whole area.
    const auto need = repaint_rects(image, impl.current_image, width * scale, height * scale);
    const auto painted = painted_region(cr, scale);
    auto covered = [&](const cairo_rectangle_int_t& r) {
      return painted && cairo_region_contains_rectangle(painted->get(), &r) == CAIRO_REGION_OVERLAP_IN;
    };
    bool enough = covered({0, 0, width * scale, height * scale});
    if (!enough && need) enough = std::all_of(need->begin(), need->end(), covered);
    if (!enough) gtk_widget_queue_draw(widget);
    impl.current_image = std::move(image);
    make_current(impl, taken);
  }
  impl.area_w = width * scale;
  impl.area_h = height * scale;
  // What this paint sends the server, for the next picture's wait.
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
  impl.unsynced_pixels += static_cast<std::uint64_t>(std::max(0.0, (x1 - x0) * scale) * std::max(0.0, (y1 - y0) * scale));
  cairo_set_source_rgb(cr, 0, 0, 0);
  const SoftPicture& pic = impl.current_image;
  if (!pic.image || pic.area_w <= 0 || pic.area_h <= 0) {
    paint_backdrop(cr, width, height);
  } else {
    cairo_surface_t* image = pic.image.get();
    const int iw = cairo_image_surface_get_width(image), ih = cairo_image_surface_get_height(image);
    cairo_save(cr);
    // Device pixels as the user space. The picture was made for the area's size: a plain copy. Only
    // while the area has just changed size is it stretched, until the next picture.
    const bool same_size = pic.area_w == width * scale && pic.area_h == height * scale;
    cairo_scale(cr, double(width) / pic.area_w, double(height) / pic.area_h);
    // Black around the picture only: under it the picture replaces every pixel.
    cairo_rectangle(cr, 0, 0, pic.area_w, pic.area_h);
    cairo_rectangle(cr, pic.x, pic.y, iw, ih);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_fill(cr);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_set_source_surface(cr, image, pic.x, pic.y);
    cairo_pattern_set_filter(cairo_get_source(cr), same_size ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_rectangle(cr, pic.x, pic.y, iw, ih);
    cairo_fill(cr);
    cairo_restore(cr);
    impl.drawn.fetch_add(1);
  }
  if (next && !impl.presented.empty()) impl.presented.back().times.render_end = std::chrono::steady_clock::now();
  return TRUE;
}

// Software: paints the queued picture at once instead of at the frame clock's next paint. The
// clock keeps its paints on a grid of display refreshes whose phase against the arriving pictures
// is arbitrary, which held each picture 0-16 ms (9 ms in some runs) for no gain: without a
// compositor nothing on X11 is synchronised to that grid.
void paint_now(PictureView::Impl& impl) {
  if (!impl.area || !gtk_widget_is_drawable(impl.area)) return;
  GtkWidget* top = gtk_widget_get_toplevel(impl.area);
  GdkWindow* window = top ? gtk_widget_get_window(top) : nullptr;
  if (!window) return;
  const auto start = std::chrono::steady_clock::now();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_process_updates(window, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (impl.presented.empty()) return;  // nothing was drawn: the frame clock paints it as usual
  // The paint's requests go to the X server now, not whenever the main loop next waits for events.
  gdk_display_flush(gdk_window_get_display(window));
  impl.timing.painted(start, std::chrono::steady_clock::now());
  flush_presented(impl);
  log_timing(impl);
}

void on_unrealize(GtkWidget* widget, gpointer data) {
  PictureView::Impl& impl = *static_cast<ImplPtr*>(data)->get();
  if (!impl.software) {
    gtk_gl_area_make_current(GTK_GL_AREA(widget));
    if (!gtk_gl_area_get_error(GTK_GL_AREA(widget))) delete impl.program;
  }
  impl.program = nullptr;
  if (impl.clock && impl.after_paint_id) g_signal_handler_disconnect(impl.clock, impl.after_paint_id);
  if (impl.clock && impl.before_paint_id) g_signal_handler_disconnect(impl.clock, impl.before_paint_id);
  impl.clock = nullptr;
  impl.after_paint_id = impl.before_paint_id = 0;
  impl.presented.clear();
  impl.current.reset();
  impl.current_image = {};
  impl.fail("画面视图已卸下");
}

void on_destroy(GtkWidget* widget, gpointer data) {
  PictureView::Impl& impl = *static_cast<ImplPtr*>(data)->get();
  impl.fail("画面视图已关闭");
  g_object_set_data(G_OBJECT(widget), kImplKey, nullptr);
  impl.area = nullptr;
}

gulong connect(GtkWidget* widget, const char* signal, GCallback cb, const ImplPtr& impl) {
  return g_signal_connect_data(widget, signal, cb, new ImplPtr(impl),
                               [](gpointer data, GClosure*) { delete static_cast<ImplPtr*>(data); }, GConnectFlags(0));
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

namespace {

// A rate outside 20-1000 Hz is no display's: taken for unknown.
std::int64_t monitor_refresh_ns(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkMonitor* monitor = window ? gdk_display_get_monitor_at_window(display, window) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  const int millihertz = monitor ? gdk_monitor_get_refresh_rate(monitor) : 0;
  if (millihertz < 20'000 || millihertz > 1'000'000) return kDefaultRefreshNs;
  return 1'000'000'000'000LL / millihertz;
}

void keep_impl(GtkWidget* widget, const ImplPtr& impl) {
  impl->refresh_ns = monitor_refresh_ns(widget);
  connect(widget, "unrealize", G_CALLBACK(on_unrealize), impl);
  connect(widget, "destroy", G_CALLBACK(on_destroy), impl);
  g_object_set_data_full(G_OBJECT(widget), kImplKey, new ImplPtr(impl),
                         [](gpointer data) { delete static_cast<ImplPtr*>(data); });
  watch_frame_clock(impl);
}

std::shared_ptr<PictureView> attach_software(GtkWidget* widget) {
  auto impl = std::make_shared<PictureView::Impl>();
  impl->software = true;
  impl->area = widget;
  gtk_widget_show(widget);
  gtk_widget_realize(widget);
  if (gtk_widget_get_allocated_width(widget) > 1) {
    impl->area_w = gtk_widget_get_allocated_width(widget) * gtk_widget_get_scale_factor(widget);
    impl->area_h = gtk_widget_get_allocated_height(widget) * gtk_widget_get_scale_factor(widget);
  }
  connect(widget, "draw", G_CALLBACK(on_draw), impl);
  keep_impl(widget, impl);
  log::info(kLog, "[native] 画面视图已就绪（软件绘制；OpenGL 为 {}）", gl_renderer_name());
  return std::make_shared<PictureView>(impl);
}

}  // namespace

std::variant<std::shared_ptr<PictureView>, std::string> PictureView::attach(GtkWidget* widget) {
  if (!g_main_context_is_owner(g_main_context_default())) return std::string("必须在主线程插入画面视图");
  if (!widget || !(GTK_IS_GL_AREA(widget) || GTK_IS_DRAWING_AREA(widget))) return std::string("画面视图不是 GtkGLArea");
  // A second start for the same window reuses the area's surface instead of stacking another.
  if (auto* existing = static_cast<ImplPtr*>(g_object_get_data(G_OBJECT(widget), kImplKey))) {
    // A new session: its page turns see-through before its first picture, so the last session's
    // picture is taken away now, not when the new session's first layout comes.
    PictureView::Impl& impl = **existing;
    impl.current.reset();
    impl.current_image = {};
    if (GTK_IS_GL_AREA(widget)) {
      gtk_gl_area_queue_render(GTK_GL_AREA(widget));
    } else {
      gtk_widget_queue_draw(widget);
    }
    return std::make_shared<PictureView>(*existing);
  }
  if (GTK_IS_DRAWING_AREA(widget)) return attach_software(widget);
  if (auto e = gl_probe_device()) return *e;
  auto impl = std::make_shared<Impl>();
  impl->area = widget;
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
  impl->program = std::get<GlProgram*>(program);
  if (vsync_off_from_env()) set_swap_interval_zero(widget);
  connect(widget, "render", G_CALLBACK(on_render), impl);
  keep_impl(widget, impl);
  log::info(kLog, "[native] 画面视图已就绪（OpenGL {}）", reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
  return std::make_shared<PictureView>(impl);
}

bool run_on_main_thread(std::function<void()> fn) {
  if (!fn) return false;
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return true;
}

std::variant<std::shared_ptr<PictureView>, std::string> PictureView::attach_viewer_window(const std::string& label) {
  if (!g_main_context_is_owner(g_main_context_default())) return std::string("必须在主线程插入画面视图");
  GtkGLArea* area = molvex_platform::webview::viewer_gl_area(label);
  if (!area) return std::string("控制端窗口不存在");
  if (viewer_presenter() == Presenter::gl) return attach(GTK_WIDGET(area));
  // The software presenter's area lies in the same overlay, under the web view; the GL area stays
  // hidden and unrealised, so GTK keeps painting the window with cairo.
  GtkWidget* overlay = gtk_widget_get_parent(GTK_WIDGET(area));
  if (!overlay || !GTK_IS_OVERLAY(overlay)) return attach(GTK_WIDGET(area));
  auto* canvas = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(overlay), kCanvasKey));
  if (!canvas) {
    canvas = gtk_drawing_area_new();
    gtk_widget_set_halign(canvas, GTK_ALIGN_FILL);
    gtk_widget_set_valign(canvas, GTK_ALIGN_FILL);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), canvas);
    gtk_overlay_reorder_overlay(GTK_OVERLAY(overlay), canvas, 0);
    g_object_set_data(G_OBJECT(overlay), kCanvasKey, canvas);  // destroyed with the overlay
  }
  return attach(canvas);
}

PictureView::PictureView(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PictureView::~PictureView() = default;

namespace {

// The software presenter's target for a picture: the page's box in drawable pixels, mapped onto the
// area's device pixels (they differ while a resize is on its way); its place and the area's size go
// into `image`.
SoftTarget soft_target(const PictureView::Impl& impl, const PictureDraw& draw, SoftPicture& image) {
  const int dw = std::max(1, draw.drawable_w), dh = std::max(1, draw.drawable_h);
  image.area_w = impl.area_w > 0 ? impl.area_w.load() : dw;
  image.area_h = impl.area_h > 0 ? impl.area_h.load() : dh;
  const double rx = double(image.area_w) / dw, ry = double(image.area_h) / dh;
  image.x = static_cast<int>(std::lround(draw.x * rx));
  image.y = static_cast<int>(std::lround(draw.y * ry));
  return SoftTarget{draw.u0, draw.v0, draw.u1, draw.v1, static_cast<int>(std::lround(draw.w * rx)),
                    static_cast<int>(std::lround(draw.h * ry)), draw.nearest, draw.bt709};
}

}  // namespace

void PictureView::prepare(int picture_w, int picture_h, const PictureDraw& where, const std::function<bool()>& give_way) {
  if (!impl_->software) return;  // GL: the textures are made on the main thread at the first upload
  SoftPicture place;
  const SoftTarget target = soft_target(*impl_, where, place);
  std::lock_guard lock(impl_->convert_mutex);
  impl_->converter.prepare(picture_w, picture_h, target, give_way);
}

bool PictureView::acquire() {
  // A picture still waiting for the main thread is replaced by the next submit rather than waited
  // for, so there is always room; only the count is kept.
  impl_->waits.fetch_add(1);
  return true;
}

std::optional<std::string> PictureView::submit(PictureDraw draw) {
  const auto submit_start = std::chrono::steady_clock::now();
  SoftPicture image;
  // Held until the picture waits for the main thread, so pictures wait in the order they were
  // converted in, which their differences are counted against.
  std::unique_lock convert_lock(impl_->convert_mutex);
  // GL: the textures are brought up to date with only the parts that changed.
  std::optional<std::vector<cairo_rectangle_int_t>> parts;
  if (!impl_->software && draw.frame) parts = impl_->gl_diff.update(*draw.frame);
  if (impl_->software && draw.frame) {
    // Converted here, off the main thread, at the size it is shown at.
    const SoftTarget target = soft_target(*impl_, draw, image);
    SoftConversion converted = impl_->converter.convert(*draw.frame, target);
    image.image = std::move(converted.image);
    image.changed = std::move(converted.changed);
  }
  const auto now = std::chrono::steady_clock::now();
  std::optional<PictureDraw> replaced;
  SoftPicture replaced_image;
  bool post = false;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->error.empty()) return impl_->error;
    if (impl_->pending) {
      replaced = std::move(impl_->pending);
      if (replaced->frame && draw.frame && replaced->frame->keep && replaced->frame->keep == draw.frame->keep) {
        // A redraw of the same picture: the picture still reaches the screen, so its report must too.
        draw.on_presented = [first = std::move(replaced->on_presented),
                             then = std::move(draw.on_presented)](std::chrono::steady_clock::time_point at, bool est) {
          if (first) first(at, est);
          if (then) then(at, est);
        };
        replaced->on_dropped = nullptr;
      }
    } else {
      post = true;  // the main thread has taken the last picture: ask for another render
      impl_->dispatched = false;
    }
    // What changed on the screen since the picture shown: this picture's differences and those of
    // the pictures it replaced, which were never shown.
    if (impl_->software && image.image) {
      if (impl_->changes_lost) {
        image.changed.reset();
      } else if (const SoftPicture& r = impl_->pending_image; r.image && image.changed) {
        if (r.changed) {
          image.changed->insert(image.changed->end(), r.changed->begin(), r.changed->end());
          // A main thread that takes no pictures for a while must not collect parts without end.
          if (image.changed->size() > 32) {
            cairo_rectangle_int_t all = image.changed->front();
            for (const cairo_rectangle_int_t& c : *image.changed) all = unite(all, c);
            image.changed->assign(1, all);
          }
        } else {
          image.changed.reset();
        }
      }
      impl_->changes_lost = false;
    } else if (impl_->software && impl_->pending_image.image) {
      impl_->changes_lost = true;
    }
    if (!impl_->software && draw.frame) {
      // Pictures not yet uploaded take their parts along.
      if (impl_->gl_parts_waiting) {
        if (parts && impl_->pending_parts) {
          parts->insert(parts->end(), impl_->pending_parts->begin(), impl_->pending_parts->end());
          if (parts->size() > 2 * PictureDiff::kMostRects) {
            cairo_rectangle_int_t all = parts->front();
            for (const cairo_rectangle_int_t& c : *parts) all = unite(all, c);
            parts->assign(1, all);
          }
        } else {
          parts.reset();
        }
      }
      impl_->pending_parts = std::move(parts);
      impl_->gl_parts_waiting = true;
    }
    impl_->pending = std::move(draw);
    replaced_image = std::exchange(impl_->pending_image, std::move(image));
    impl_->pending_submitted = now;
    impl_->pending_submit_start = submit_start;
    impl_->pending_ready = impl_->pending->ready;
    if (impl_->dispatched) impl_->pending_dispatched = now;
  }
  if (convert_lock.owns_lock()) convert_lock.unlock();
  impl_->timing.submitted(replaced.has_value(), now);
  if (replaced && replaced->on_dropped) replaced->on_dropped();
  replaced.reset();  // releases the replaced picture's planes here, not on the main thread
  replaced_image = {};
  if (!post) return std::nullopt;
  // Always queued, also when called on the main thread: the hand-over runs after the caller's
  // submits, so the newest of them is the one painted.
  g_idle_add_full(
      kPresentPriority,
      [](gpointer data) -> gboolean {
        PictureView::Impl& impl = *static_cast<ImplPtr*>(data)->get();
        {
          std::lock_guard lock(impl.mutex);
          impl.pending_dispatched = std::chrono::steady_clock::now();
          impl.dispatched = true;
        }
        if (impl.area) {
          watch_frame_clock(*static_cast<ImplPtr*>(data));
          if (impl.software) {
            queue_picture_paint(impl);
            paint_now(impl);
          } else {
            gtk_gl_area_queue_render(GTK_GL_AREA(impl.area));
          }
        }
        return G_SOURCE_REMOVE;
      },
      new ImplPtr(impl_), [](gpointer data) { delete static_cast<ImplPtr*>(data); });
  return std::nullopt;
}

nlohmann::ordered_json PictureView::stats_json() const {
  // acquire never waits nor fails (a waiting picture is replaced), so there are no wait times or
  // timeouts to report.
  nlohmann::ordered_json j;
  j["waits"] = impl_->waits.load();
  j["handlers"] = impl_->handlers.load();
  j["notShown"] = impl_->not_shown.load();
  return j;
}

std::chrono::nanoseconds PictureView::refresh_interval() const { return std::chrono::nanoseconds(impl_->refresh_ns.load()); }

std::uint64_t PictureView::frames_drawn() const { return impl_->drawn.load(); }

}  // namespace molvex_platform::glview
