#pragma once
// The program's visible frame: the application menu, the main window, the tray, and the UI sink that
// connects the core (and starts the signalling client).
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.hpp"
#include "platform/webview/webview_shell.hpp"

namespace molvex_app {

std::vector<molvex_platform::webview::SubmenuSpec> app_menu();
WindowSpec main_window_spec(bool visible);

// Runs once on the main thread inside the main loop; an error text ends start-up.
std::optional<std::string> app_setup(const AppHandle& app, bool hidden);
void show_main_window(const AppHandle& app);
// Every item of the application menu, the tray menu and the overlay's context menu.
void on_menu_event(const AppHandle& app, const std::string& id);

// Hooks other parts of the shell give the menu handler ("check-update", "tray-overlay", "ovm:").
struct MenuExtensions {
  std::function<void(const AppHandle&)> check_update;
  std::function<void(const AppHandle&)> show_overlay;
  std::function<void(const AppHandle&)> overlay_hide;
};
void set_menu_extensions(MenuExtensions extensions);

}  // namespace molvex_app
