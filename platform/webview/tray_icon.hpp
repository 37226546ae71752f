#pragma once
// The tray icon behind one small interface: an Ayatana app indicator when a StatusNotifierWatcher
// owns its name on the session bus, else a GtkStatusIcon (which shows nothing without a tray host).
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/webview/webview_shell.hpp"

namespace molvex_platform::webview {

// Main thread only.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual void set_item(const MenuItemSpec& item) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
  virtual void set_title(const std::string& text) = 0;
  virtual std::string backend() const = 0;  // "appindicator" or "status-icon"
  virtual std::string icon() const = 0;     // "app" (the program's icon) or the theme icon's name
  // Whether the user can see the icon now: a status icon shows only once a tray has embedded it.
  virtual bool shown() const = 0;
};

// Builds the icon with its menu on the main thread; the error text when it cannot.
std::variant<std::shared_ptr<TrayIcon>, std::string> make_tray_icon(std::vector<MenuItemSpec> items, std::string tooltip,
                                                                    std::function<void(const std::string& id)> on_menu,
                                                                    std::function<void()> on_activate);

}  // namespace molvex_platform::webview
