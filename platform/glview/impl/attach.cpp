// Attaching a picture view to its area, and the area's end: the presenter is chosen by the area's
// kind (a GtkGLArea draws with GL, a GtkDrawingArea in software), the view is kept on the widget so
// that a second start for the same window reuses it, and unrealizing or destroying the widget fails
// the view for its submitters.
#include <gtk/gtk.h>

#include "frame_clock.hpp"
#include "gl_presenter.hpp"
#include "platform/glview/presenter.hpp"
#include "platform/webview/viewer_surface.hpp"
#include "soft_presenter.hpp"
#include "view_core.hpp"

namespace molvex_platform::glview {
namespace {

constexpr const char* kImplKey = "molvex-glview";
constexpr const char* kCanvasKey = "molvex-picture-canvas";  // on the overlay: the software presenter's area

void on_unrealize(GtkWidget* widget, gpointer data) {
  PictureView::Impl& impl = *static_cast<ImplPtr*>(data)->get();
  impl.release(widget);
  unwatch_frame_clock(impl);
  impl.presented.clear();
  impl.current.reset();
  impl.fail("画面视图已卸下");
}

void on_destroy(GtkWidget* widget, gpointer data) {
  PictureView::Impl& impl = *static_cast<ImplPtr*>(data)->get();
  impl.fail("画面视图已关闭");
  g_object_set_data(G_OBJECT(widget), kImplKey, nullptr);
  impl.area = nullptr;
}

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

std::shared_ptr<PictureView> keep_impl(GtkWidget* widget, const ImplPtr& impl) {
  impl->refresh_ns = monitor_refresh_ns(widget);
  connect_view(widget, "unrealize", G_CALLBACK(on_unrealize), impl);
  connect_view(widget, "destroy", G_CALLBACK(on_destroy), impl);
  g_object_set_data_full(G_OBJECT(widget), kImplKey, new ImplPtr(impl),
                         [](gpointer data) { delete static_cast<ImplPtr*>(data); });
  watch_frame_clock(impl);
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
    (*existing)->restart();
    return std::make_shared<PictureView>(*existing);
  }
  if (GTK_IS_DRAWING_AREA(widget)) return keep_impl(widget, make_soft_presenter(widget));
  if (auto e = gl_probe_device()) return *e;
  auto made = make_gl_presenter(widget);
  if (auto* e = std::get_if<std::string>(&made)) return *e;
  return keep_impl(widget, std::get<ImplPtr>(made));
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

}  // namespace molvex_platform::glview
