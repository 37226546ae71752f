/*
 * Decides what the shell does with window events on the main thread, going by the label and the
 * kind derived from it. A close request on the main window always ends in a hide or in the quit
 * path, the overlay is never closed this way, and viewers defer to the core. A viewer's
 * destruction informs the core and the native viewer's hooks, focus changes reach viewer pages,
 * and the overlay's moves go to a single registered observer.
 */
#include "app/window_events.hpp"

#include "app/app_quit.hpp"
#include "app/identity.hpp"
#include "app/native_viewer_hooks.hpp"
#include "app/tray.hpp"
#include "app/window_kind.hpp"
#include "core/base/log.hpp"
#include "core/core_state.hpp"
#include "core/shell_commands.hpp"

namespace molvex_app {
namespace {

namespace ev = molvex_platform::webview::window_event;

std::function<void(const AppHandle&, int, int)>& overlay_moved() {
  static std::function<void(const AppHandle&, int, int)> observer;
  return observer;
}

// Hidden without a tray icon, the program could never be brought back while it still accepts remote
// control: closing the main window quits instead, asking first when sessions would end.
void close_main_without_tray(const AppHandle& app) {
  // Static flag: the notice is logged once per process, not on every close.
  static bool told = false;
  if (!told) {
    told = true;
    molvex_core::log::info(kLogMain, "[main] 没有可见的托盘图标，关闭主窗口即退出程序");
  }
  bool sessions = false;
  {
    // The lock is held only to read the session lists and is released before quitting or showing
    // the dialog.
    molvex_core::CoreLock lock(app->core);
    sessions = !lock->incoming.empty() || !lock->outgoing.empty();
  }
  if (!sessions) return request_app_quit(app);
  DialogSpec spec;
  spec.title = fmt::format("退出{}", kDisplayName);
  spec.message = "没有系统托盘，关闭主窗口会退出程序，当前进行中的会话也会断开。确定退出吗？";
  spec.kind = DialogKind::warning;
  spec.yes_text = "退出";
  spec.no_text = "取消";
  spec.parent_label = "main";
  std::weak_ptr<App> weak = app;
  app->shell->show_dialog(std::move(spec), [weak](bool yes) {
    // A refusal, or an App that is already gone by the time of the answer, leaves everything as it
    // was.
    if (auto a = weak.lock(); a && yes) request_app_quit(a);
  });
}

}  // namespace

void set_overlay_moved_observer(std::function<void(const AppHandle&, int x, int y)> observer) {
  overlay_moved() = std::move(observer);
}

bool on_window_event(const AppHandle& app, const std::string& label, const WindowEvent& event) {
  const auto kind = window_kind_of_label(label);
  if (std::holds_alternative<ev::CloseRequested>(event)) {
    if (label == "main") {
      if (tray_shown(app)) {
        app->shell->window_op(label, WindowOp::hide);  // the program lives on in the tray
      } else {
        close_main_without_tray(app);
      }
      return true;
    }
    if (label == "overlay") return true;
    // The close is prevented exactly when the core returns false for this viewer.
    if (kind == WindowKind::viewer) return !molvex_core::on_viewer_close_requested(app->core, label);
    return false;
  }
  if (std::holds_alternative<ev::Destroyed>(event)) {
    if (kind != WindowKind::viewer) return false;
    molvex_core::on_viewer_destroyed(app->core, label);
    // The native viewer is closed with no connection ID, after the core has been told.
    if (const NativeViewerHooks* native = registered_native_viewer()) {
      if (native->close) native->close(label, std::nullopt);
      if (native->window_destroyed) native->window_destroyed(label);
    }
    return false;
  }
  if (const auto* focus = std::get_if<ev::Focus>(&event)) {
    if (kind == WindowKind::viewer) app->shell->emit(label, "viewer:focus", Json(focus->focused));
    return false;
  }
  if (const auto* moved = std::get_if<ev::Moved>(&event)) {
    if (label == "overlay" && overlay_moved()) overlay_moved()(app, moved->x, moved->y);
  }
  return false;
}

}  // namespace molvex_app
