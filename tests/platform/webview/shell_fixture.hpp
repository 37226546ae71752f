#pragma once
// A real GTK shell with a test page set and a test command table, pumped from the test's thread.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/command_table.hpp"
#include "core/runtime.hpp"
#include "platform/webview/webview_shell.hpp"

namespace molvex_test {

namespace webview = molvex_platform::webview;
using Json = nlohmann::ordered_json;

class ShellFixture {
 public:
  ShellFixture();
  ~ShellFixture();

  // Serves `text` at `path` ("/t/page.html").
  void page(const std::string& path, std::string text);
  // A page that loads the test script `script` (plain JavaScript, run after the page loads).
  void script_page(const std::string& path, const std::string& script, const std::string& head = "");
  molvex_app::CommandTable& table() { return table_; }

  // Pumps the main loop until pred() or the bound passes; the result of pred().
  bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(60));
  void pump_for(std::chrono::milliseconds duration);

  // What pages reported with the test command "t_report" ({key, value}), by window label.
  std::vector<Json> reports(const std::string& label) const;
  std::optional<Json> report(const std::string& label, const std::string& key) const;
  // Pumps until the window reported `key`. On a busy machine pages take long, so it gives up only
  // when no window made a page call or a load step for kStallBound (a stall), or after kWaitBound
  // in all; the failure then says what every window had done.
  ::testing::AssertionResult wait_report(const std::string& label, const std::string& key);
  static constexpr std::chrono::seconds kStallBound{60};
  static constexpr std::chrono::seconds kWaitBound{300};

  webview::GtkShell& shell() { return *shell_; }
  molvex_app::AppHandle& app() { return app_; }
  std::vector<std::pair<std::string, webview::WindowEvent>> window_events;
  bool can_hide = true;  // the shell's can_hide hook: whether a tray icon could bring a window back

 private:
  std::map<std::string, std::string> pages_;
  molvex_app::CommandTable table_;
  std::shared_ptr<webview::GtkShell> shell_;
  molvex_core::Runtime runtime_{4};
  molvex_app::AppHandle app_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Json>> reports_;
  // What each window's page did, for a failed wait: its page calls and its last load step.
  std::map<std::string, int> calls_;
  std::map<std::string, std::string> load_step_;
  std::chrono::steady_clock::time_point moved_ = std::chrono::steady_clock::now();
};

// The menu item labelled `text` anywhere under `widget` (submenus included), or null.
GtkWidget* find_menu_item(GtkWidget* widget, const std::string& text);

}  // namespace molvex_test
