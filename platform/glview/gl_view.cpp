/*
 * Puts decoded YUV pictures onto a GtkGLArea: any thread checks with acquire whether the single
 * pending slot is free, then submit stores a GlDraw there under the mutex and posts a main-loop
 * task that queues a render. on_render takes the pending draw, uploads its planes into the
 * GlProgram and keeps it as current for later redraws. It then maps the page's box into a GL
 * viewport and draws. Presented callbacks wait in a queue until the frame clock's after-paint or
 * the next render reports them. Impl is shared through ImplPtr copies held by GlView handles, each
 * signal connection and the widget's data, and once the area is unrealized or destroyed its error
 * makes every later submit fail.
 */
#include "platform/glview/gl_view.hpp"

#include <cmath>
#include <deque>
#include <mutex>

#include <epoxy/gl.h>
#include <epoxy/glx.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "core/base/log.hpp"
#include "platform/webview/viewer_surface.hpp"
#include "gl_program.hpp"

namespace molvex_platform::glview {
namespace {

namespace log = molvex_core::log;
constexpr std::string_view kLog = "molvex::native";
// Widget data key holding an ImplPtr, so a second attach on the same area finds the existing Impl.
constexpr const char* kImplKey = "molvex-glview";

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// State shared by every GlView handle and GTK closure for one area; it lives until the last
// ImplPtr copy is freed.
struct GlView::Impl {
  // Main thread only.
  GtkWidget* area = nullptr;  // cleared when the widget is destroyed
  // Owned here; deleted in on_unrealize while the area's context is current.
  GlProgram* program = nullptr;
  std::optional<GlDraw> current;  // redrawn when GTK asks (expose, resize) without a new picture
  std::deque<PresentedFn> presented;  // drawn, waiting for the frame clock's after-paint
  GdkFrameClock* clock = nullptr;
  gulong after_paint_id = 0;
  double scale = 1.0;

  // Any thread.
  std::mutex mutex;
  // One slot only: a second submit before a render replaces the earlier draw, so only the latest
  // picture is drawn.
  std::optional<GlDraw> pending;
  std::string error;  // set once the area is gone or its GL setup failed
  // Atomic so stats_json and frames_drawn can read them from any thread while the main thread
  // updates them.
  std::atomic<std::uint64_t> waits{0}, timeouts{0}, handlers{0}, not_shown{0}, shown{0}, drawn{0};
  std::atomic<double> wait_total_ms{0}, wait_max_ms{0};

  // Keeps the first error text; the undrawn pending draw is dropped and its on_presented never
  // runs.
  void fail(std::string text) {
    std::lock_guard lock(mutex);
    if (error.empty()) error = std::move(text);
    pending.reset();
  }
};

namespace {

using ImplPtr = std::shared_ptr<GlView::Impl>;

// Without a compositor GTK reports no presentation time, so the moment the frame clock has painted
// the window stands in for it (estimated).
void flush_presented(GlView::Impl& impl) {
  // Every callback flushed in one pass gets the same timestamp.
  const auto now = std::chrono::steady_clock::now();
  while (!impl.presented.empty()) {
    PresentedFn fn = std::move(impl.presented.front());
    impl.presented.pop_front();
    impl.handlers.fetch_add(1);
    impl.not_shown.fetch_add(1);
    if (fn) fn(now, true);
  }
}

// data is the heap ImplPtr owned by the connection in watch_frame_clock.
void on_after_paint(GdkFrameClock*, gpointer data) { flush_presented(*static_cast<ImplPtr*>(data)->get()); }

// Reconnects only when the area's frame clock has changed, disconnecting the old handler first so
// two clocks never flush the same queue.
void watch_frame_clock(const ImplPtr& impl) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(impl->area);
  if (clock == impl->clock) return;
  if (impl->clock && impl->after_paint_id) g_signal_handler_disconnect(impl->clock, impl->after_paint_id);
  impl->clock = clock;
  impl->after_paint_id = 0;
  if (clock) {
    impl->after_paint_id = g_signal_connect_data(
        clock, "after-paint", G_CALLBACK(on_after_paint), new ImplPtr(impl),
        [](gpointer data, GClosure*) { delete static_cast<ImplPtr*>(data); }, GConnectFlags(0));
  }
}

gboolean on_render(GtkGLArea* area, GdkGLContext*, gpointer data) {
  GlView::Impl& impl = *static_cast<ImplPtr*>(data)->get();
  std::optional<GlDraw> next;
  {
    std::lock_guard lock(impl.mutex);
    // The lock is held only to take the draw, so submitters never wait on GL work.
    next = std::move(impl.pending);
    // A moved-from optional stays engaged; reset is what lets acquire see the slot as free.
    impl.pending.reset();
  }
  // A picture drawn earlier whose after-paint never came (the window was not painted) is reported
  // now rather than never.
  flush_presented(impl);
  glClearColor(0.f, 0.f, 0.f, 1.f);
  glClear(GL_COLOR_BUFFER_BIT);
  // After unrealize there is no program, so the area is just cleared to black.
  if (!impl.program) return TRUE;
  if (next) {
    if (next->frame) {
      const GlFrame& f = *next->frame;
      impl.program->upload(f.width, f.height, {f.y, f.y_stride}, {f.u, f.u_stride}, {f.v, f.v_stride});
      // Releases whatever kept the plane pointers alive once upload has copied them.
      next->frame->keep.reset();  // the textures hold the picture now
    }
    // Cleared after moving so a later expose redraw of current never reports the same picture
    // twice.
    if (next->on_presented) impl.presented.push_back(std::move(next->on_presented));
    next->on_presented = nullptr;
    impl.current = std::move(next);
  }
  // With no new draw this redraws current, as on expose or resize.
  if (!impl.current || !impl.current->frame || !impl.program->has_picture()) return TRUE;
  const GlDraw& d = *impl.current;
  // A box under half a pixel would round to a zero-sized viewport.
  if (d.w < 0.5f || d.h < 0.5f) return TRUE;
  // The page's box is in drawable pixels with the origin top-left; GL's viewport is in the area's
  // framebuffer pixels with the origin bottom-left. Both cover the same window area.
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(area));
  const double fb_w = gtk_widget_get_allocated_width(GTK_WIDGET(area)) * scale;
  const double fb_h = gtk_widget_get_allocated_height(GTK_WIDGET(area)) * scale;
  // Example: an 800x600 area at scale 2 gives fb 1600x1200; with drawable 800x600, sx = sy = 2,
  // and box x=100, y=50, w=400, h=300 gives vx=200, vw=800, vh=600, vy=1200-350*2=500. max(1, …)
  // avoids dividing by zero.
  const double sx = fb_w / std::max(1, d.drawable_w), sy = fb_h / std::max(1, d.drawable_h);
  const long vx = std::lround(d.x * sx), vw = std::lround(d.w * sx), vh = std::lround(d.h * sy);
  const long vy = std::lround(fb_h - (d.y + d.h) * sy);
  glViewport(static_cast<GLint>(vx), static_cast<GLint>(vy), static_cast<GLsizei>(vw), static_cast<GLsizei>(vh));
  impl.program->draw({d.u0, d.v0, d.u1, d.v1}, d.matrix, d.nearest);
  impl.drawn.fetch_add(1);
  return TRUE;
}

void on_unrealize(GtkWidget* widget, gpointer data) {
  GlView::Impl& impl = *static_cast<ImplPtr*>(data)->get();
  // The program's GL objects belong to this context, so it must be current before they are
  // deleted.
  gtk_gl_area_make_current(GTK_GL_AREA(widget));
  if (!gtk_gl_area_get_error(GTK_GL_AREA(widget))) delete impl.program;
  impl.program = nullptr;
  // Dropping the handler and queue means callbacks still waiting are discarded unrun.
  if (impl.clock && impl.after_paint_id) g_signal_handler_disconnect(impl.clock, impl.after_paint_id);
  impl.clock = nullptr;
  impl.after_paint_id = 0;
  impl.presented.clear();
  impl.current.reset();
  // From here submit returns this text, and acquire reports free so the caller reaches that error.
  impl.fail("画面视图已卸下");
}

void on_destroy(GtkWidget* widget, gpointer data) {
  GlView::Impl& impl = *static_cast<ImplPtr*>(data)->get();
  impl.fail("画面视图已关闭");
  // Clearing the data runs its destroy notify, freeing the widget's ImplPtr; a null area makes
  // queued render tasks skip.
  g_object_set_data(G_OBJECT(widget), kImplKey, nullptr);
  impl.area = nullptr;
}

// Each connection owns its own ImplPtr copy, freed by the closure notify when the handler goes.
gulong connect(GtkWidget* widget, const char* signal, GCallback cb, const ImplPtr& impl) {
  return g_signal_connect_data(widget, signal, cb, new ImplPtr(impl),
                               [](gpointer data, GClosure*) { delete static_cast<ImplPtr*>(data); }, GConnectFlags(0));
}

// X11 only; the MESA call affects the context attach made current, while the EXT call needs the
// window's XID.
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

std::variant<std::shared_ptr<GlView>, std::string> GlView::attach(GtkWidget* widget) {
  if (!g_main_context_is_owner(g_main_context_default())) return std::string("必须在主线程插入画面视图");
  if (!widget || !GTK_IS_GL_AREA(widget)) return std::string("画面视图不是 GtkGLArea");
  // A second start for the same window reuses the area's surface instead of stacking another.
  if (auto* existing = static_cast<ImplPtr*>(g_object_get_data(G_OBJECT(widget), kImplKey))) {
    // A new handle sharing the existing Impl; no probe or GL setup is repeated.
    return std::make_shared<GlView>(*existing);
  }
  if (auto e = gl_probe_device()) return *e;
  auto impl = std::make_shared<Impl>();
  impl->area = widget;
  GtkGLArea* area = GTK_GL_AREA(widget);
  gtk_gl_area_set_has_alpha(area, FALSE);
  // Renders happen only when submit queues one or GTK needs a repaint.
  gtk_gl_area_set_auto_render(area, FALSE);
  gtk_widget_show(widget);
  // Realizing creates the GL context now, so make_current and GlProgram::create can work at once.
  gtk_widget_realize(widget);
  gtk_gl_area_make_current(area);
  // Failures return before any signal is connected, so the new Impl is simply freed.
  if (GError* error = gtk_gl_area_get_error(area)) {
    return fmt::format("OpenGL 初始化失败：{}", error->message ? error->message : "");
  }
  auto program = GlProgram::create();
  if (auto* e = std::get_if<std::string>(&program)) return fmt::format("OpenGL 初始化失败：{}", *e);
  impl->program = std::get<GlProgram*>(program);
  // Only when MOLVEX_VSYNC is exactly "0".
  if (vsync_off_from_env()) set_swap_interval_zero(widget);
  connect(widget, "render", G_CALLBACK(on_render), impl);
  connect(widget, "unrealize", G_CALLBACK(on_unrealize), impl);
  connect(widget, "destroy", G_CALLBACK(on_destroy), impl);
  g_object_set_data_full(G_OBJECT(widget), kImplKey, new ImplPtr(impl),
                         [](gpointer data) { delete static_cast<ImplPtr*>(data); });
  watch_frame_clock(impl);
  log::info(kLog, "[native] 画面视图已就绪（OpenGL {}）", reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
  return std::make_shared<GlView>(impl);
}

// Runs fn on the default main context, at once if the caller already owns it; returns false only
// for an empty fn.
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

std::variant<std::shared_ptr<GlView>, std::string> GlView::attach_viewer_window(const std::string& label) {
  if (!g_main_context_is_owner(g_main_context_default())) return std::string("必须在主线程插入画面视图");
  GtkGLArea* area = molvex_platform::webview::viewer_gl_area(label);
  if (!area) return std::string("控制端窗口不存在");
  return attach(GTK_WIDGET(area));
}

GlView::GlView(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

GlView::~GlView() = default;

// Never blocks: the timing covers only the lock. It returns true when no draw is pending or the
// view has failed, and counts a timeout when the slot is busy.
bool GlView::acquire() {
  const auto start = std::chrono::steady_clock::now();
  bool free;
  {
    std::lock_guard lock(impl_->mutex);
    free = !impl_->pending.has_value() || !impl_->error.empty();
  }
  const double ms = ms_since(start);
  impl_->waits.fetch_add(1);
  impl_->wait_total_ms.store(impl_->wait_total_ms.load() + ms);
  if (ms > impl_->wait_max_ms.load()) impl_->wait_max_ms.store(ms);
  if (!free) impl_->timeouts.fetch_add(1);
  return free;
}

std::optional<std::string> GlView::submit(GlDraw draw) {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->error.empty()) return impl_->error;
    impl_->pending = std::move(draw);
  }
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        GlView::Impl& impl = *static_cast<ImplPtr*>(data)->get();
        // The area may have been destroyed between submit and this task.
        if (impl.area) {
          // Checked on every submit because re-realizing the area can give it a new frame clock.
          watch_frame_clock(*static_cast<ImplPtr*>(data));
          gtk_gl_area_queue_render(GTK_GL_AREA(impl.area));
        }
        return G_SOURCE_REMOVE;
      },
      new ImplPtr(impl_), [](gpointer data) { delete static_cast<ImplPtr*>(data); });
  return std::nullopt;
}

nlohmann::ordered_json GlView::stats_json() const {
  const auto waits = impl_->waits.load();
  nlohmann::ordered_json j;
  j["waits"] = waits;
  // With no waits the average is 0 rather than a division by zero.
  j["avgWaitMs"] = waits ? impl_->wait_total_ms.load() / static_cast<double>(waits) : 0.0;
  j["maxWaitMs"] = impl_->wait_max_ms.load();
  j["timeouts"] = impl_->timeouts.load();
  j["handlers"] = impl_->handlers.load();
  j["notShown"] = impl_->not_shown.load();
  j["shown"] = impl_->shown.load();
  return j;
}

void GlView::set_scale(double dpr) { impl_->scale = dpr; }

// Counts renders that reached glViewport and draw, not clears or skipped boxes.
std::uint64_t GlView::frames_drawn() const { return impl_->drawn.load(); }

}  // namespace molvex_platform::glview
