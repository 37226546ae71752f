#pragma once
// The tray icon's menu as a model: the items' texts, check mark and enabled state live here, and the
// platform tray (an app indicator or a status icon) shows them. Tests read the model directly.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_handle.hpp"
#include "platform/webview/tray_icon.hpp"

namespace molvex_app {

using molvex_platform::webview::MenuItemSpec;

using TrayView = molvex_platform::webview::TrayIcon;

// TrayHandles: registered only when the tray was built.
class TrayModel {
 public:
  TrayModel();
  std::vector<MenuItemSpec> items() const;
  MenuItemSpec item(const std::string& id) const;
  std::string tooltip() const;
  std::string title() const;

  void set_text(const std::string& id, std::string text);
  void set_checked(const std::string& id, bool checked);
  void set_enabled(const std::string& id, bool enabled);
  void set_tooltip(std::string text);
  void set_title(std::string text);

  // Whether a tray icon is on screen (main thread only): without one, a hidden main window could
  // not be brought back.
  bool shown() const;

  // Changes are forwarded to the view through `post` (the main thread).
  void attach(std::shared_ptr<TrayView> view, std::function<void(std::function<void()>)> post);

 private:
  void push_item(const MenuItemSpec& item);
  mutable std::mutex mutex_;
  std::vector<MenuItemSpec> items_;
  std::string tooltip_, title_;
  std::shared_ptr<TrayView> view_;
  std::function<void(std::function<void()>)> post_;
};

// Whether the program's tray icon is on screen (main thread only): what brings a hidden main window
// back. False when no tray was built.
bool tray_shown(const AppHandle& app);

// The tray's items from the published application state: "tray-id" and "tray-allow".
void tray_on_app_state(const AppHandle& app, const Json& state);
// The tray's remote-control look: "tray-overlay" enabled, tooltip and title.
void update_tray_state(const AppHandle& app, bool active);

}  // namespace molvex_app
