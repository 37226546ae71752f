/*
 * Builds the program's visible frame and routes menu clicks. app_setup creates the main window
 * first, and an error there aborts start-up. It then creates the tray, whose handlers reach
 * on_menu_event and show_main_window through a weak handle, and installs the UI sink on the core
 * last. on_menu_event dispatches the ids of the application menu, the tray and the overlay. Ids
 * owned by other subsystems go through the MenuExtensions hooks, held in one function-local static
 * that set_menu_extensions replaces as a whole.
 */
#include "app/app_setup.hpp"

#include <fmt/format.h>

#include "app/app_quit.hpp"
#include "app/identity.hpp"
#include "app/tray.hpp"
#include "app/ui_sink.hpp"
#include "core/app_state.hpp"
#include "core/base/log.hpp"
#include "core/sessions.hpp"
#include "core/settings_ops.hpp"
#include "core/base/text.hpp"
#include "app/platform_helpers.hpp"
#include "platform/webview/tray_icon.hpp"

namespace molvex_app {
namespace {

using molvex_platform::webview::MenuItemSpec;
using molvex_platform::webview::SubmenuSpec;
using Kind = MenuItemSpec::Kind;

// Standard items name a built-in action; plain items carry an id that comes back through
// on_menu_event.
MenuItemSpec standard(std::string action, std::string text, std::string accel = {}) {
  return MenuItemSpec{Kind::standard, std::move(action), std::move(text), std::move(accel)};
}
MenuItemSpec plain(std::string id, std::string text, std::string accel = {}) {
  return MenuItemSpec{Kind::plain, std::move(id), std::move(text), std::move(accel)};
}
MenuItemSpec separator() { return MenuItemSpec{Kind::separator}; }

// One set of hooks for the whole run; a hook left unset makes its menu item do nothing.
MenuExtensions& extensions() {
  static MenuExtensions ext;
  return ext;
}

void copy_device_id(const AppHandle& app) {
  std::optional<std::string> id;
  {
    // The id is copied under the lock and formatted after the lock is released; a missing or empty
    // id leaves the clipboard unchanged.
    molvex_core::CoreLock lock(app->core);
    id = lock->store.config.device_id;
  }
  if (!id || id->empty()) return;
  (void)clipboard_write_text(molvex_core::format_device_id(*id));
}

// Reads the flag, stores its inverse, then requests a state publish once both locks are released,
// so pages see the new value.
void toggle_allow_remote(const AppHandle& app) {
  bool allowed = false;
  {
    molvex_core::CoreLock lock(app->core);
    allowed = lock->store.config.allow_remote;
  }
  {
    molvex_core::CoreLock lock(app->core);
    (void)molvex_core::app_set_allow_remote(*lock, Json(!allowed));
  }
  molvex_core::request_state_publish(app->core);
}

}  // namespace

std::vector<SubmenuSpec> app_menu() {
  const std::string name(kDisplayName);
  return {
      {name,
       {standard("about", "关于" + name), plain("check-update", "检查更新…"), separator(),
        standard("hide", "隐藏" + name, "<Control>h"), standard("hide-others", "隐藏其他"),
        standard("show-all", "全部显示"), separator(), plain("quit", "退出" + name, "<Control>q")}},
      {"编辑",
       {standard("undo", "撤销", "<Control>z"), standard("redo", "重做", "<Control><Shift>z"), separator(),
        standard("cut", "剪切", "<Control>x"), standard("copy", "复制", "<Control>c"),
        standard("paste", "粘贴", "<Control>v"), standard("select-all", "全选", "<Control>a")}},
      {"窗口",
       {standard("minimize", "最小化", "<Control>m"), standard("close-window", "关闭窗口", "<Control>w"), separator(),
        plain("show-main", "显示主窗口")}},
  };
}

// Opens at 1000 by 720 and cannot shrink below 860 by 600; "main" is the label show_main_window
// and the toasts address.
WindowSpec main_window_spec(bool visible) {
  WindowSpec spec;
  spec.label = "main";
  spec.page = "app/index.html";
  spec.title = std::string(kDisplayName);
  spec.kind_name = "app";
  spec.width = 1000;
  spec.height = 720;
  spec.min_width = 860;
  spec.min_height = 600;
  spec.visible = visible;
  spec.menu_bar = true;
  return spec;
}

void set_menu_extensions(MenuExtensions ext) { extensions() = std::move(ext); }

// An existing main window is unminimized before it is shown and focused; otherwise a visible one
// is created, and a failure is only logged.
void show_main_window(const AppHandle& app) {
  if (app->shell->has_window("main")) {
    app->shell->window_op("main", WindowOp::unminimize);
    app->shell->window_op("main", WindowOp::show);
    app->shell->window_op("main", WindowOp::focus);
    return;
  }
  if (auto error = app->shell->create_window(main_window_spec(true))) {
    molvex_core::log::error(kLogUi, "[main] 创建主窗口失败 {}", *error);
  }
}

void on_menu_event(const AppHandle& app, const std::string& id) {
  const MenuExtensions& ext = extensions();
  // An id that no branch below matches is ignored.
  if (id == "quit" || id == "tray-quit") return request_app_quit(app);
  if (id == "show-main" || id == "tray-show") return show_main_window(app);
  if (id == "check-update") {
    show_main_window(app);
    if (ext.check_update) ext.check_update(app);
    return;
  }
  if (id == "tray-overlay") {
    if (ext.show_overlay) ext.show_overlay(app);
    return;
  }
  if (id == "ovm:hide") {
    if (ext.overlay_hide) ext.overlay_hide(app);
    return;
  }
  // Example: "ovm:disconnect:abc" passes "abc" to session_disconnect_hosts; the bare prefix with
  // nothing after it does nothing.
  constexpr std::string_view kDisconnect = "ovm:disconnect:";
  if (std::string_view(id).starts_with(kDisconnect)) {
    const std::string target = id.substr(kDisconnect.size());
    if (target.empty()) return;
    molvex_core::log::info(kLogUi, "[overlay] 右键菜单：断开 {}", target);
    molvex_core::CoreLock lock(app->core);
    molvex_core::session_disconnect_hosts(*lock, target);
    return;
  }
  if (id == "tray-id") return copy_device_id(app);
  if (id == "tray-allow") return toggle_allow_remote(app);
}

std::optional<std::string> app_setup(const AppHandle& app, bool hidden) {
  // A main window that cannot be made ends start-up with its error; a tray that cannot be made is
  // only logged, and no TrayModel is registered then.
  if (auto error = app->shell->create_window(main_window_spec(!hidden))) return error;

  auto tray = std::make_shared<TrayModel>();
  // The tray's handlers hold a weak handle, so the tray does not keep the App alive; clicks after
  // it is gone are dropped.
  std::weak_ptr<App> weak = app;
  auto view = molvex_platform::webview::make_tray_icon(
      tray->items(), tray->tooltip(),
      [weak](const std::string& id) {
        if (auto a = weak.lock()) on_menu_event(a, id);
      },
      [weak] {
        if (auto a = weak.lock()) show_main_window(a);
      });
  if (std::holds_alternative<std::string>(view)) {
    molvex_core::log::warn(kLogMain, "[main] 创建托盘失败 {}", std::get<std::string>(view));
  } else {
    auto shell = app->shell;
    // The tray gets a runner that hands its updates to the shell's main thread.
    tray->attach(std::get<std::shared_ptr<molvex_platform::webview::TrayIcon>>(view),
                 [shell](std::function<void()> task) { shell->run_on_main(std::move(task)); });
    app->states.manage(tray);
  }

  molvex_core::set_ui_sink(app->core, make_ui_sink(app));
  return std::nullopt;
}

}  // namespace molvex_app
