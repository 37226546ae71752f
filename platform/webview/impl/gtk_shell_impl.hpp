#pragma once
#include <chrono>
#include <map>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/webview/webview_shell.hpp"

namespace molvex_platform::webview {

struct WindowRec {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* gl_area = nullptr;
  bool full_screen = false;
  bool notice = false;  // kept out of the taskbar (the overlay bar): its owner alone shows and hides it
  std::vector<std::chrono::steady_clock::time_point> reloads;  // after its web process ended, last minute
  std::shared_ptr<GdkDragContext> drag;           // the drag over the view whose files are known
  std::vector<std::filesystem::path> dragged;     // its local files, at most kMaxDroppedFiles
  class GtkShellImpl* shell = nullptr;
};

inline constexpr std::size_t kMaxDroppedFiles = 4096;

class GtkShellImpl final : public GtkShell {
 public:
  explicit GtkShellImpl(ShellConfig config);
  ~GtkShellImpl() override;

  void set_hooks(ShellHooks hooks) override { hooks_ = std::move(hooks); }
  void set_app_menu(std::vector<SubmenuSpec> menu) override { menu_ = std::move(menu); }
  int run() override;

  std::optional<std::string> create_window(const WindowSpec& spec) override;
  bool has_window(const std::string& label) override;
  void emit(const std::string& label, const std::string& event, const Json& payload) override;
  void after_emitted(const std::string& label, std::function<void()> done) override;
  void window_op(const std::string& label, WindowOp op) override;
  void set_title(const std::string& label, const std::string& title) override;
  void set_full_screen(const std::string& label, bool on) override;
  bool is_full_screen(const std::string& label) override;
  void show_dialog(DialogSpec spec, std::function<void(bool yes)> answered) override;
  void run_on_main(std::function<void()> task) override;
  void app_show() override;
  void exit(int code) override;

  // Main thread only.
  WindowRec* find(const std::string& label);
  WindowRec* find_view(WebKitWebView* view);
  const ShellHooks& hooks() const { return hooks_; }
  void forget(WindowRec* rec);
  void note_focus(const std::string& label) { last_focused_ = label; }
  void start_drag(WindowRec* rec);
  GtkWidget* build_menu_bar(GtkAccelGroup* accel, WindowRec* rec);
  const ShellConfig& config() const { return config_; }
  // Where icons for other processes (the tray host) are written.
  std::filesystem::path icon_dir() const { return config_.webview_data_dir / "icons"; }

  // The menu's Hide, Hide Others and Show All over our own windows. Show All brings back exactly
  // the windows the first two hid, unless the program has shown, hidden or closed them since.
  void menu_hide(WindowRec* rec);
  void menu_hide_others(WindowRec* rec);
  void menu_show_all(WindowRec* rec);

 private:
  std::optional<std::string> create_on_main(const WindowSpec& spec);

  ShellConfig config_;
  ShellHooks hooks_;
  std::vector<SubmenuSpec> menu_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<WindowRec>> windows_;
  std::string last_focused_;
  std::set<std::string> menu_hidden_;
  int exit_code_ = 0;
  bool exiting_ = false;
};

GtkShellImpl* gtk_shell_instance();
// The registry behind window_alive (bar_window.hpp); the shell keeps it on the main thread.
void note_window_alive(const std::string& label, bool alive);
// The molvex:// scheme: embedded assets and page calls.
void register_molvex_scheme(WebKitWebContext* context, GtkShellImpl* shell);

}  // namespace molvex_platform::webview
