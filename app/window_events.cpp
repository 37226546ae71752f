#include "app/window_events.hpp"

#include "app/native_viewer_hooks.hpp"
#include "app/window_kind.hpp"
#include "core/shell_commands.hpp"

namespace molvex_app {
namespace {

namespace ev = molvex_platform::webview::window_event;

std::function<void(const AppHandle&, int, int)>& overlay_moved() {
  static std::function<void(const AppHandle&, int, int)> observer;
  return observer;
}

}  // namespace

void set_overlay_moved_observer(std::function<void(const AppHandle&, int x, int y)> observer) {
  overlay_moved() = std::move(observer);
}

bool on_window_event(const AppHandle& app, const std::string& label, const WindowEvent& event) {
  const auto kind = window_kind_of_label(label);
  if (std::holds_alternative<ev::CloseRequested>(event)) {
    if (label == "main") {
      app->shell->window_op(label, WindowOp::hide);  // the program lives on in the tray
      return true;
    }
    if (label == "overlay") return true;
    if (kind == WindowKind::viewer) return !molvex_core::on_viewer_close_requested(app->core, label);
    return false;
  }
  if (std::holds_alternative<ev::Destroyed>(event)) {
    if (kind != WindowKind::viewer) return false;
    molvex_core::on_viewer_destroyed(app->core, label);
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
