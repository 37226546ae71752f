/*
 * Connects the platform-free OverlayMgr to the running program. real_deps builds the OverlayDeps
 * bundle: window operations on the webview window labelled "overlay", two clocks, tray hooks, the
 * position file in the data directory, posting to the app executor, and a detached watcher thread
 * that sleeps 100 ms between rounds. install_overlay registers the manager in the app's state and
 * attaches the host-session and window-moved observers. The other entry points look the manager up
 * and pass page-load, tray and menu actions on to it, doing nothing when none is registered.
 */
#include "app/windows/overlay_setup.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <boost/asio/post.hpp>

#include "app/platform_helpers.hpp"
#include "app/tray.hpp"
#include "app/ui_sink.hpp"
#include "app/window_events.hpp"
#include "app/windows/overlay_saved.hpp"
#include "core/base/clock.hpp"
#include "core/base/log.hpp"
#include "core/base/thread_name.hpp"
#include "core/core.hpp"
#include "core/sessions.hpp"
#include "platform/webview/bar_window.hpp"

namespace molvex_app {
namespace {

namespace webview = molvex_platform::webview;
// Every window operation here addresses the webview window with this label.
constexpr const char* kLabel = "overlay";
constexpr std::string_view kOverlaySetupLog = "molvex::overlay";

// X's ranges: sizes 0 … 2^32-1, positions a signed 32-bit value; not a number becomes 0.
std::uint32_t clamp_size(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  return v >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(v);
}
std::int64_t clamp_pos(double v) {
  // Clamped to the signed 32-bit range before the cast, so -3e9 becomes -2147483648.
  if (std::isnan(v)) return 0;
  return static_cast<std::int64_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

OverlayDeps real_deps(const AppHandle& app) {
  // The tray lambdas hold only a weak pointer, so these deps do not keep the app alive; once it is
  // gone, update_tray does nothing and tray_exists reports false.
  std::weak_ptr<App> weak = app;
  // shell, pos_path and executor are captured by value, so the lambdas do not reach through the
  // app when called.
  std::shared_ptr<WindowShell> shell = app->shell;
  const std::filesystem::path pos_path = overlay_pos_path(app->data_dir);
  boost::asio::any_io_executor executor = app->executor;

  OverlayDeps d;
  OverlayWindowOps& w = d.window;
  w.exists = [] { return webview::window_alive(kLabel); };
  w.emit = [shell](const std::string& event, const OverlayJson& payload) { shell->emit(kLabel, event, payload); };
  w.set_frame = [](const OverlayFrame& f) {
    webview::set_bar_frame(kLabel, clamp_pos(f.x), clamp_pos(f.y), clamp_size(f.width), clamp_size(f.height));
  };
  w.set_click_through = [](bool on) { webview::set_click_through(kLabel, on); };
  w.set_visible = [](bool visible) { webview::set_bar_visible(kLabel, visible); };
  w.destroy = [shell] { shell->window_op(kLabel, WindowOp::destroy); };
  w.popup_menu = [](std::vector<webview::MenuItemSpec> items) {
    // The callback only logs, with separate messages for a menu that could not be built and one
    // that could not be shown.
    webview::popup_bar_menu(kLabel, std::move(items), [](const webview::BarMenuFailure& failure) {
      if (failure.step == webview::BarMenuFailure::Step::build) {
        molvex_core::log::warn(kOverlaySetupLog, "[overlay] 建右键菜单失败 {}", failure.reason);
      } else {
        molvex_core::log::warn(kOverlaySetupLog, "[overlay] 弹出右键菜单失败 {}", failure.reason);
      }
    });
  };
  // The shell's error text is passed back on failure; the window is prepared as a bar only after
  // it has been created.
  w.create = [shell](const WindowSpec& spec) -> std::optional<std::string> {
    if (auto error = shell->create_window(spec)) return error;
    webview::prepare_bar_window(kLabel);
    return std::nullopt;
  };
  w.probe = [] {
    const webview::BarProbe p = webview::probe_bar(kLabel);
    OverlayProbe out;
    out.pointer = p.pointer;
    // When the probe has no outer rectangle, the window field is not assigned.
    if (p.outer) out.window = OverlayRect{(*p.outer)[0], (*p.outer)[1], (*p.outer)[2], (*p.outer)[3]};
    out.visible = p.visible;
    return out;
  };
  w.displays = [] {
    std::vector<DisplayArea> out;
    for (const webview::MonitorArea& m : webview::monitor_areas()) {
      // Each monitor becomes its full rectangle, its work area and its scale, in the order
      // DisplayArea declares them.
      out.push_back(DisplayArea{{m.x, m.y, m.width, m.height}, {m.wx, m.wy, m.wwidth, m.wheight}, m.scale});
    }
    return out;
  };
  // now and input_clock read different clocks (now_millis and the core's now_ms).
  d.now = [] { return now_millis(); };
  d.input_clock = [] { return molvex_core::now_ms(); };
  d.last_input = [] { return host_last_input_ms(); };
  d.update_tray = [weak](bool active) {
    if (auto a = weak.lock()) update_tray_state(a, active);
  };
  d.tray_exists = [weak] {
    auto a = weak.lock();
    return a && app_state<TrayModel>(a) != nullptr;
  };
  d.load_position = [pos_path] { return overlay_saved_read(pos_path); };
  // A failed write is dropped here.
  d.save_position = [pos_path](const SavedPosition& saved) { (void)overlay_saved_write(pos_path, saved); };
  // Deferred tasks run on the app's executor, not on the calling thread.
  d.defer = [executor](std::function<void()> task) { boost::asio::post(executor, std::move(task)); };
  d.spawn_watcher = [](std::function<void()> body) {
    // The thread is detached: nothing here joins it or stops it.
    std::thread([body = std::move(body)] {
      molvex_core::set_thread_name("molvex-overlay");
      body();
    }).detach();
  };
  d.watcher_sleep = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
  return d;
}

}  // namespace

void install_overlay(const AppHandle& app) {
  // The observers below do not capture this pointer; they find the manager again through the app's
  // state on each call.
  auto mgr = std::make_shared<OverlayMgr>(real_deps(app));
  app->states.manage(mgr);
  set_host_sessions_observer([](const AppHandle& a, const std::vector<Json>& list) {
    if (auto m = app_state<OverlayMgr>(a)) overlay_on_host_sessions(m, list);
  });
  set_overlay_moved_observer([](const AppHandle& a, int, int) {
    if (auto m = app_state<OverlayMgr>(a)) overlay_on_moved(*m);
  });
}

void overlay_on_page_load(const AppHandle& app, bool started) {
  // Only a finished load (started false) is handled; the start of a load does nothing.
  if (started) return;
  std::vector<Json> list;
  {
    molvex_core::CoreLock lock(app->core);
    list = molvex_core::host_sessions_collect(lock->incoming);
  }
  // The page receives the current session list before the manager is told the page is ready.
  app->shell->emit(kLabel, "overlay:sessions", Json(list));
  if (auto mgr = app_state<OverlayMgr>(app)) overlay_on_page_ready(mgr);
}

void overlay_tray_show(const AppHandle& app) {
  if (auto mgr = app_state<OverlayMgr>(app)) overlay_show_again(mgr);
}

void overlay_menu_hide(const AppHandle& app) {
  if (auto mgr = app_state<OverlayMgr>(app)) overlay_hide_for_session(mgr);
}

}  // namespace molvex_app
