#pragma once
// OverlayMgr: everything the program knows about the overlay bar, and the operations that change
// it: creation and removal with the host-session list, the layout that applies the state to the
// window, the watcher thread "molvex-overlay", drag tracking, hiding, the tray's "show again" and the
// page's width report.
//
// Threads: the UI sink's worker, the watcher thread and the runtime's workers lock `mutex` and
// wait for it; the main thread (commands, menus, page loads, window events) only tries it. When the
// try fails a command's work moves to a worker (`defer`), and a moved event is left to the watcher's
// next round, which reads the bar's place itself. Holding the lock, nobody waits for the main
// thread: the window operations marked "posts" below only queue their work, and the waiting ones are
// called with the lock released.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/windows/overlay_state.hpp"
#include "platform/webview/webview_shell.hpp"

namespace molvex_app {

using OverlayJson = nlohmann::ordered_json;

// Where the pointer is and where the bar is, physical pixels, read in one visit to the main thread.
struct OverlayProbe {
  std::optional<std::pair<double, double>> pointer;
  std::optional<OverlayRect> window;  // outer position and size
  bool visible = false;
};

struct OverlayWindowOps {
  // Posts (callable under the lock).
  std::function<bool()> exists;  // reads a registry, never waits
  std::function<void(const std::string& event, const OverlayJson& payload)> emit;
  std::function<void(const OverlayFrame& frame)> set_frame;
  std::function<void(bool on)> set_click_through;
  std::function<void(bool visible)> set_visible;
  std::function<void()> destroy;
  std::function<void(std::vector<molvex_platform::webview::MenuItemSpec> items)> popup_menu;
  // Wait for the main thread (never called under the lock).
  std::function<std::optional<std::string>(const molvex_platform::webview::WindowSpec& spec)> create;
  std::function<OverlayProbe()> probe;
  std::function<std::vector<DisplayArea>()> displays;
};

struct OverlayDeps {
  OverlayWindowOps window;
  std::function<std::uint64_t()> now;               // now_millis
  std::function<std::uint64_t()> input_clock;       // the host sessions' now_ms
  std::function<std::uint64_t()> last_input;        // their last_input_ms
  std::function<void(bool active)> update_tray;     // called after the lock is released
  std::function<bool()> tray_exists;
  std::function<std::optional<SavedPosition>()> load_position;
  std::function<void(const SavedPosition&)> save_position;
  std::function<void(std::function<void()>)> defer;  // runs the task on a worker thread
  // Starts the watcher body on its own thread named "molvex-overlay".
  std::function<void(std::function<void()>)> spawn_watcher;
  std::function<void()> watcher_sleep;  // 100 ms in the program
};

class OverlayMgr {
 public:
  explicit OverlayMgr(OverlayDeps deps) : deps_(std::move(deps)) {}
  const OverlayDeps& deps() const { return deps_; }

  std::mutex mutex;
  std::optional<OverlayState> state;  // none: no bar
  // A moved event was skipped for a busy lock: the watcher's next round reads the bar's place.
  std::atomic<bool> moved_unseen{false};

 private:
  const OverlayDeps deps_;
};

// The window's description for a new bar at `frame` (physical pixels) on a display of `scale`.
molvex_platform::webview::WindowSpec overlay_window_spec(const OverlayFrame& frame, double scale);

// Applies the state to the window; the caller holds the lock. The tray's remote-control look to
// set once the lock is released, or none when the visibility was not touched.
std::optional<bool> overlay_layout_and_show(const OverlayDeps& deps, OverlayState& state, bool forced);

// The UI sink's HostSessions: create, update or remove the bar. On the sink's worker.
void overlay_on_host_sessions(const std::shared_ptr<OverlayMgr>& mgr, const std::vector<OverlayJson>& list);

// One watcher round after its sleep; false when the thread should end.
bool overlay_watch_round(OverlayMgr& mgr, std::uint64_t generation);
void overlay_watch_loop(const std::shared_ptr<OverlayMgr>& mgr, std::uint64_t generation);

// Main thread: a moved event of the window "overlay" (left to the watcher when the lock is busy).
void overlay_on_moved(OverlayMgr& mgr);
// Main thread: the overlay page finished loading (after its session list was emitted).
void overlay_on_page_ready(const std::shared_ptr<OverlayMgr>& mgr);

// "overlay_hide", "ovm:hide": refused within 1.5 s of a remote input.
void overlay_hide_for_session(const std::shared_ptr<OverlayMgr>& mgr);
// "overlay:notice" with the message for `ms` (0: the page's default); the bar opens to show it. Waits
// for the lock: never from the main thread.
void overlay_show_notice(const std::shared_ptr<OverlayMgr>& mgr, const std::string& msg, std::uint64_t ms);
// "tray-overlay": the bar comes back as after a new session.
void overlay_show_again(const std::shared_ptr<OverlayMgr>& mgr);
// "overlay_width" with its argument (ignored unless a number in (0, 4000)).
void overlay_set_width(const std::shared_ptr<OverlayMgr>& mgr, const OverlayJson* v);
// "overlay_context_menu": pops up the bar's menu for the session `v` shows (a connection ID or
// empty); nothing when the menu would be empty or there is no bar.
void overlay_context_menu(const std::shared_ptr<OverlayMgr>& mgr, const OverlayJson* v);

// The connection-ID argument of "overlay_disconnect": "all" or a text of at most 128 UTF-16 units.
std::optional<std::string> overlay_disconnect_target(const OverlayJson* v);

}  // namespace molvex_app
