#pragma once
// The webview shell as the program sees it: webview windows by label, page events, dialogs, the
// main loop, and the page calls that arrive from the windows. gtk_shell.cpp implements it over GTK 3
// and WebKitGTK 4.1 (the only files that include their headers); tests of the logic use a fake.
//
// Threads: every method may be called from any thread. Creation and queries (create_window,
// has_window, is_full_screen) wait for the main thread and must never be called with the core's or a
// manager's lock held; everything else is posted and returns at once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <variant>
#include <vector>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace molvex_platform::webview {

using Json = nlohmann::ordered_json;

struct Rgba {
  std::uint8_t r = 255, g = 255, b = 255, a = 255;
};

struct WindowSpec {
  std::string label;
  std::string page;       // embedded asset path without the leading "/", e.g. "viewer/viewer.html"
  std::string title;
  std::string kind_name;  // the boot object's "kind"
  int width = 800, height = 600;          // inner size, logical pixels
  int min_width = 0, min_height = 0;
  std::optional<std::pair<int, int>> position;
  Rgba background;
  bool visible = true;
  bool focused = true;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool all_workspaces = false;
  bool skip_taskbar = false;
  bool menu_bar = false;  // the application menu set by set_app_menu (main window only)
  bool gl_area = false;   // viewer windows: a hidden GL area beneath a transparent web view
};

enum class WindowOp { show, hide, focus, unminimize, close_request, destroy };

enum class DialogKind { info, warning };

// Texts are shown as plain text: never as a format string or markup.
struct DialogSpec {
  std::string title;
  std::string message;
  DialogKind kind = DialogKind::info;
  std::string yes_text;
  std::string no_text;
  std::optional<std::string> parent_label;
};


// One page call as the webview delivers it: a POST to molvex://localhost/__ipc/<command>.
struct IpcRequest {
  std::string label;    // the caller's window label, from the shell's registry (never the request)
  std::string command;  // percent-decoded
  bool json = true;     // Content-Type application/json; otherwise raw bytes
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// 200 with a JSON text resolves the page's promise; any other status rejects it with the body's
// JSON string.
struct IpcAnswer {
  int status = 200;
  std::string body;
};
// Callable once, from any thread.
using IpcResponder = std::function<void(IpcAnswer answer)>;

namespace window_event {
struct Moved { int x = 0, y = 0; };
struct CloseRequested {};
struct Destroyed {};
struct Focus { bool focused = false; };
}  // namespace window_event
using WindowEvent = std::variant<window_event::Moved, window_event::CloseRequested, window_event::Destroyed,
                                 window_event::Focus>;

struct MenuItemSpec {
  enum class Kind { plain, check, separator, standard };
  Kind kind = Kind::plain;
  std::string id;    // plain and check items: handed to on_menu; standard items: the action's name
  std::string text;
  std::string accelerator;  // GTK accelerator syntax, e.g. "<Control>q"
  bool enabled = true;
  bool checked = false;
};
struct SubmenuSpec {
  std::string text;
  std::vector<MenuItemSpec> items;
};

struct AssetView {
  std::string_view mime;  // with charset for text types
  std::span<const unsigned char> bytes;
};

// What the shell calls back; all on the main thread.
struct ShellHooks {
  // Embedded assets by path ("/app/index.html").
  std::function<std::optional<AssetView>(std::string_view path)> asset;
  std::function<void(IpcRequest request, IpcResponder respond)> page_call;
  // Returns true to prevent a requested close.
  std::function<bool(const std::string& label, const WindowEvent& event)> window_event;
  std::function<void(const std::string& label, bool started)> page_load;
  std::function<void(const std::string& id)> menu;
  // The user picked these files in the window's file chooser (main thread; before the page sees them).
  // Returns the files the page gets; none cancels the choice. Unset: the page gets all.
  std::function<std::vector<std::filesystem::path>(const std::string& label, std::vector<std::filesystem::path> files)>
      files_chosen;
  // The user dropped these files (local paths) on the window (main thread; before the page's drop).
  std::function<void(const std::string& label, std::vector<std::filesystem::path> files)> files_dropped;
  // Whether a window the menu's Hide takes off the screen can be brought back (a tray icon shows);
  // when it cannot, Hide minimises the window instead. Unset: it can.
  std::function<bool()> can_hide;
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  // None on success, else the error text (for instance: a window with that label exists).
  virtual std::optional<std::string> create_window(const WindowSpec& spec) = 0;
  virtual bool has_window(const std::string& label) = 0;
  // Delivers one event to the window's page; dropped when the window does not exist.
  virtual void emit(const std::string& label, const std::string& event, const Json& payload) = 0;
  // Runs `done` on the main thread once the window's page has run every event emitted to it before
  // this call (at once when the window does not exist). This default suits a shell whose page runs
  // an event when its main-thread task does.
  virtual void after_emitted(const std::string& label, std::function<void()> done) {
    (void)label;
    run_on_main(std::move(done));
  }
  virtual void window_op(const std::string& label, WindowOp op) = 0;
  virtual void set_title(const std::string& label, const std::string& title) = 0;
  virtual void set_full_screen(const std::string& label, bool on) = 0;
  virtual bool is_full_screen(const std::string& label) = 0;
  // Non-modal; `answered` runs on the main thread with true when the yes button was chosen.
  virtual void show_dialog(DialogSpec spec, std::function<void(bool yes)> answered) = 0;
  virtual void run_on_main(std::function<void()> task) = 0;
  // Brings the application to the front (its most recent window).
  virtual void app_show() = 0;
  // Ends the main loop; the process exits with the code.
  virtual void exit(int code) = 0;
};

struct ShellConfig {
  std::filesystem::path webview_data_dir;
  std::string platform;  // the boot object's "platform"
  std::string app_name;  // the boot object's "appName"
  std::string_view icon_svg;  // the application's drawing for window and tray icons; empty for none
  std::string description;    // shown by the About item
};

// The GTK shell: gtk_init, the web context and its molvex scheme. Call on the main thread, once.
class GtkShell : public WindowShell {
 public:
  // Hooks are set once, before the first window.
  virtual void set_hooks(ShellHooks hooks) = 0;
  // The application menu, shown in windows created with menu_bar; set before creating them.
  virtual void set_app_menu(std::vector<SubmenuSpec> menu) = 0;
  // Runs the main loop until exit(); returns its code.
  virtual int run() = 0;
};
// None when GTK cannot open the display.
std::shared_ptr<GtkShell> make_gtk_shell(ShellConfig config, int* argc, char*** argv);

// The boot script and the page-interface script injected into every window.
std::string boot_script(std::string_view kind, std::string_view platform, std::string_view app_name);
std::string page_interface_script(std::string_view label);

// Navigation guard: only molvex://localhost. Refusals are logged with the scheme and host.
bool navigation_allowed(std::string_view uri);
void log_new_window_refused(std::string_view uri);

}  // namespace molvex_platform::webview
