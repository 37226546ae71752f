// The bar window's X11 side through GDK: geometry in physical pixels, the SHAPE input region for
// click-through, the pointer, the monitors' work areas (GDK reads _NET_WORKAREA and falls back to
// the monitor's rectangle) and a popup menu.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>

#include "platform/webview/bar_window.hpp"
#include "platform/webview/impl/gtk_shell_impl.hpp"
#include "platform/webview/impl/main_thread.hpp"

namespace molvex_platform::webview {
namespace {

std::mutex g_alive_mutex;
std::set<std::string> g_alive;

void on_main(std::function<void()> task) {
  if (on_main_thread()) task();
  else post_to_main(std::move(task));
}

WindowRec* find_rec(const std::string& label) {
  GtkShellImpl* shell = gtk_shell_instance();
  return shell ? shell->find(label) : nullptr;
}

struct MenuData {
  GtkShellImpl* shell;
  std::string id;
};

void on_item(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<MenuData*>(data);
  if (const auto& hook = d->shell->hooks().menu) hook(d->id);
}

}  // namespace

void note_window_alive(const std::string& label, bool alive) {
  std::lock_guard lock(g_alive_mutex);
  if (alive) g_alive.insert(label);
  else g_alive.erase(label);
}

bool window_alive(const std::string& label) {
  std::lock_guard lock(g_alive_mutex);
  return g_alive.count(label) != 0;
}

void set_bar_frame(const std::string& label, std::int64_t x, std::int64_t y, std::uint32_t width, std::uint32_t height) {
  on_main([label, x, y, width, height] {
    WindowRec* rec = find_rec(label);
    if (!rec) return;
    GtkWindow* window = GTK_WINDOW(rec->window);
    const int scale = std::max(1, gtk_widget_get_scale_factor(rec->window));
    const int w = std::max(1, static_cast<int>(std::min<std::uint32_t>(width, 1u << 20) / scale));
    const int h = std::max(1, static_cast<int>(std::min<std::uint32_t>(height, 1u << 20) / scale));
    // A fixed size: the geometry hints keep the user (and the window manager) from resizing it, while
    // the window itself stays resizable for us (GTK sizes a non-resizable window by its content and
    // ignores gtk_window_resize).
    gtk_window_set_resizable(window, TRUE);
    GdkGeometry hints{};
    hints.min_width = hints.max_width = w;
    hints.min_height = hints.max_height = h;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_resize(window, w, h);
    gtk_window_move(window, static_cast<int>(x / scale), static_cast<int>(y / scale));
  });
}

void set_click_through(const std::string& label, bool on) {
  on_main([label, on] {
    WindowRec* rec = find_rec(label);
    if (!rec) return;
    if (on) {
      cairo_region_t* empty = cairo_region_create();
      gtk_widget_input_shape_combine_region(rec->window, empty);
      cairo_region_destroy(empty);
    } else {
      gtk_widget_input_shape_combine_region(rec->window, nullptr);
    }
  });
}

void set_bar_visible(const std::string& label, bool visible) {
  on_main([label, visible] {
    WindowRec* rec = find_rec(label);
    if (!rec) return;
    if (!visible) return gtk_widget_hide(rec->window);
    gtk_window_set_focus_on_map(GTK_WINDOW(rec->window), FALSE);
    gtk_widget_show(rec->window);
    gtk_window_set_keep_above(GTK_WINDOW(rec->window), TRUE);  // some window managers drop it on unmap
  });
}

void prepare_bar_window(const std::string& label) {
  on_main([label] {
    WindowRec* rec = find_rec(label);
    if (!rec) return;
    GtkWindow* window = GTK_WINDOW(rec->window);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_role(window, "molvex-overlay");
    // The web view asks for no size of its own: the bar's size comes from set_bar_frame alone.
    if (rec->view) gtk_widget_set_size_request(GTK_WIDGET(rec->view), 1, 1);
  });
}

void popup_bar_menu(const std::string& label, std::vector<MenuItemSpec> items,
                    std::function<void(const BarMenuFailure&)> failed) {
  on_main([label, items = std::move(items), failed = std::move(failed)] {
    auto fail = [&](BarMenuFailure::Step step, std::string reason) {
      if (failed) failed(BarMenuFailure{step, std::move(reason)});
    };
    WindowRec* rec = find_rec(label);
    GtkShellImpl* shell = gtk_shell_instance();
    if (!rec || !shell) return fail(BarMenuFailure::Step::build, "窗口不存在");
    GdkWindow* gdk_window = gtk_widget_get_window(rec->window);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(rec->window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!gdk_window) return fail(BarMenuFailure::Step::build, "窗口尚未显示");
    if (!pointer) return fail(BarMenuFailure::Step::build, "没有指针设备");
    GtkWidget* menu = gtk_menu_new();
    for (const MenuItemSpec& item : items) {
      GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_menu_item_set_use_underline(GTK_MENU_ITEM(w), FALSE);
      g_signal_connect_data(w, "activate", G_CALLBACK(on_item), new MenuData{shell, item.id},
                            +[](gpointer p, GClosure*) { delete static_cast<MenuData*>(p); }, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);
    gtk_menu_attach_to_widget(GTK_MENU(menu), rec->window, nullptr);
    // Freed once it closes (after an item's activate has run); the reference keeps it valid should
    // the bar's window take it down first.
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                       g_idle_add(+[](gpointer w) -> gboolean {
                         gtk_widget_destroy(GTK_WIDGET(w));
                         g_object_unref(w);
                         return G_SOURCE_REMOVE;
                       }, g_object_ref(m));
                     }), nullptr);
    gint px = 0, py = 0;
    gdk_window_get_device_position(gdk_window, pointer, &px, &py, nullptr);
    const GdkRectangle at{px, py, 1, 1};
    // The page's right click reached us as a command, not as a GDK event: the menu's grab needs a
    // trigger, so it gets a press of the right button at the pointer.
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
    trigger->button.window = GDK_WINDOW(g_object_ref(gdk_window));
    trigger->button.time = gtk_get_current_event_time();
    trigger->button.button = 3;
    trigger->button.x = px;
    trigger->button.y = py;
    gdk_event_set_device(trigger, pointer);
    gtk_menu_popup_at_rect(GTK_MENU(menu), gdk_window, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
    gdk_event_free(trigger);
    // GTK gives up quietly when it cannot grab the pointer: the menu then never maps or deactivates.
    if (!gtk_widget_get_visible(menu)) {
      gtk_widget_destroy(menu);
      fail(BarMenuFailure::Step::popup, "无法取得指针");
    }
  });
}

std::vector<MonitorArea> monitor_areas() {
  return call_on_main<std::vector<MonitorArea>>([] {
           std::vector<MonitorArea> out;
           GdkDisplay* display = gdk_display_get_default();
           if (!display) return out;
           const int n = gdk_display_get_n_monitors(display);
           for (int i = 0; i < n; ++i) {
             GdkMonitor* monitor = gdk_display_get_monitor(display, i);
             if (!monitor) continue;
             GdkRectangle geo{}, work{};
             gdk_monitor_get_geometry(monitor, &geo);
             gdk_monitor_get_workarea(monitor, &work);
             const double s = std::max(1, gdk_monitor_get_scale_factor(monitor));
             out.push_back(MonitorArea{geo.x * s, geo.y * s, geo.width * s, geo.height * s, work.x * s, work.y * s,
                                       work.width * s, work.height * s, s});
           }
           return out;
         }).value_or(std::vector<MonitorArea>{});
}

BarProbe probe_bar(const std::string& label) {
  return call_on_main<BarProbe>([label] {
           BarProbe probe;
           WindowRec* rec = find_rec(label);
           if (!rec) return probe;
           const double s = std::max(1, gtk_widget_get_scale_factor(rec->window));
           GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(rec->window));
           if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
             gint x = 0, y = 0;
             gdk_device_get_position(pointer, nullptr, &x, &y);
             probe.pointer = std::make_pair(x * s, y * s);
           }
           GdkWindow* gdk_window = gtk_widget_get_window(rec->window);
           // The bar has no frame, so its outer rectangle is its own. The origin comes from the X
           // server (XTranslateCoordinates); the frame-extents query reads 0,0 1x1 while the window
           // manager is still reparenting a newly mapped window.
           if (gdk_window) {
             gint x = 0, y = 0;
             gdk_window_get_origin(gdk_window, &x, &y);
             const int w = gdk_window_get_width(gdk_window), h = gdk_window_get_height(gdk_window);
             if (w > 1 && h > 1) probe.outer = std::array<double, 4>{x * s, y * s, w * s, h * s};
           }
           probe.visible = gtk_widget_get_visible(rec->window) && gdk_window && gdk_window_is_viewable(gdk_window);
           return probe;
         }).value_or(BarProbe{});
}

}  // namespace molvex_platform::webview
