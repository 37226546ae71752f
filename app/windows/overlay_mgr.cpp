/*
 * Keeps the overlay bar in step with the host-session list. The first list with connection IDs
 * creates the state and the window and starts a watcher thread; later lists update the IDs, and a
 * list with none drops the state and destroys the window. overlay_layout_and_show is the one place
 * where state reaches the window. It sends only what changed since last_look and last_rect, and
 * returns the tray flag, which callers report after unlocking. Code on the main thread only tries
 * the mutex, while the watcher and the session sink wait for it. A generation number ties each
 * watcher and each creation to its own bar.
 */
#include "app/windows/overlay_mgr.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "app/identity.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"

namespace molvex_app {
namespace {

using molvex_platform::webview::MenuItemSpec;
using molvex_platform::webview::WindowSpec;

constexpr std::string_view kLogOverlay = "molvex::overlay";
// A hide request within this many milliseconds of a remote input is refused.
constexpr std::uint64_t kHideAfterInputMs = 1500;
// The longest connection ID accepted from the page, counted in UTF-16 units.
constexpr std::size_t kMaxConnIdUnits = 128;

// Each new bar takes the next value, starting at 1. A watcher, or a creation that waited without
// the lock, compares it to tell whether the state it sees is still its own bar.
std::atomic<std::uint64_t> g_generation{0};

// No call when the layout left visibility alone (none) or when no tray callback is set.
void report_tray(const OverlayDeps& deps, std::optional<bool> tray) {
  if (tray && deps.update_tray) deps.update_tray(*tray);
}

// The main thread's way in: the work runs at once when the lock is free; otherwise a worker runs it
// as soon as the holder lets go. `work` gets the held lock and may release it early.
void run_from_main(const std::shared_ptr<OverlayMgr>& mgr, std::function<void(std::unique_lock<std::mutex>&)> work) {
  // The main thread never blocks here. If the lock is busy, the work goes to `defer`, whose worker
  // waits for it; without `defer` the work is dropped.
  std::unique_lock lock(mgr->mutex, std::try_to_lock);
  if (lock.owns_lock()) return work(lock);
  const auto& defer = mgr->deps().defer;
  if (!defer) return;
  // The copied shared pointer keeps the manager alive until the deferred work has run.
  defer([mgr, work = std::move(work)] {
    std::unique_lock later(mgr->mutex);
    work(later);
  });
}

// A state change from the main thread followed by a layout; the tray follows after unlocking.
void change_from_main(const std::shared_ptr<OverlayMgr>& mgr, std::function<std::optional<bool>(OverlayState&)> change) {
  run_from_main(mgr, [mgr, change = std::move(change)](std::unique_lock<std::mutex>& lock) {
    // The bar may have been removed before deferred work runs; then there is nothing to change.
    if (!mgr->state) return;
    const std::optional<bool> tray = change(*mgr->state);
    // The lock is released before the tray is updated, because update_tray must never run under
    // it.
    lock.unlock();
    report_tray(mgr->deps(), tray);
  });
}

std::optional<std::string> short_text(const OverlayJson* v) {
  if (!v || !v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  // Characters outside the BMP count as two units, so the limit can be below 128 characters.
  if (molvex_core::utf16_length(s) > kMaxConnIdUnits) return std::nullopt;
  return s;
}

}  // namespace

// Converts physical pixels to logical ones by dividing by the scale and rounding: a width of 300
// at scale 1.5 gives 200. A zero, negative or NaN scale is treated as 1, because !(scale > 0) also
// catches NaN.
WindowSpec overlay_window_spec(const OverlayFrame& frame, double scale) {
  if (!(scale > 0)) scale = 1;
  WindowSpec spec;
  spec.label = "overlay";
  spec.page = "overlay/overlay.html";
  spec.title = std::string(kDisplayName);
  spec.kind_name = "overlay";
  spec.width = static_cast<int>(std::lround(frame.width / scale));
  spec.height = static_cast<int>(std::lround(frame.height / scale));
  spec.position = std::make_pair(static_cast<int>(std::lround(frame.x / scale)), static_cast<int>(std::lround(frame.y / scale)));
  spec.background = molvex_platform::webview::Rgba{24, 24, 28, 255};
  spec.visible = false;  // shown once its page has loaded
  spec.focused = false;
  spec.resizable = false;
  spec.decorations = false;
  spec.always_on_top = true;
  spec.all_workspaces = true;
  spec.skip_taskbar = true;
  return spec;
}

std::optional<bool> overlay_layout_and_show(const OverlayDeps& deps, OverlayState& s, bool forced) {
  const OverlayWindowOps& w = deps.window;
  // With no window there is nothing to apply; last_look stays as it was, so the next layout
  // compares against the last state actually sent.
  if (!w.exists || !w.exists()) return std::nullopt;
  const OverlayLook look = overlay_look_of(s);
  const OverlayFrame frame = overlay_compute_frame(s, look.expanded);
  const bool first = !s.last_look;
  const OverlayLook last = s.last_look.value_or(OverlayLook{});

  // Each part below is sent only when forced, on the first layout (no last_look yet), or when that
  // part of the look changed.
  if (forced || first || last.expanded != look.expanded) {
    OverlayJson prepare = OverlayJson::object();
    prepare["align"] = overlay_align(s);
    prepare["canHide"] = s.can_hide;
    w.emit("overlay:prepare", prepare);
  }
  const OverlayRect rect{frame.x, frame.y, frame.width, frame.height};
  // While a frame is held, this branch is entered again on every later call even if the rect is
  // unchanged, so the held frame is applied once the drag is settled.
  if (forced || s.frame_held || !s.last_rect || *s.last_rect != rect) {
    // While a drag is pending the window stays where it is: moving it to a place computed from a
    // report that may be undone would leave the bar there.
    s.frame_held = s.pending_save.has_value();
    if (!s.frame_held) {
      if (s.last_rect) {
        // Earlier places are kept newest first, at most kEarlierRects of them, and the oldest is
        // dropped.
        s.earlier_rects.insert(s.earlier_rects.begin(), *s.last_rect);
        if (s.earlier_rects.size() > OverlayState::kEarlierRects) s.earlier_rects.pop_back();
      }
      s.last_rect = rect;
      w.set_frame(frame);
    }
  }
  if (forced || first || last.click_through != look.click_through) w.set_click_through(look.click_through);
  if (forced || first || last.dim != look.dim) w.emit("overlay:dim", OverlayJson(look.dim));

  std::optional<bool> result;
  if (forced || first || last.visible != look.visible) {
    // Hiding happens at once, but showing waits for the page (s.ready). overlay_on_page_ready
    // later forces a layout, which shows the bar.
    if (!look.visible) {
      w.set_visible(false);
    } else if (s.ready) {
      molvex_core::log::info(kLogOverlay, "[overlay] 提示条已显示（{}×{} 于 {},{}）", frame.width, frame.height,
                             frame.x, frame.y);
      w.set_visible(true);
    }
    // The tray gets true exactly when the look hides the bar.
    result = !look.visible;
  }
  s.last_look = look;
  return result;
}

void overlay_on_host_sessions(const std::shared_ptr<OverlayMgr>& mgr, const std::vector<OverlayJson>& list) {
  const OverlayDeps& deps = mgr->deps();
  const OverlayWindowOps& w = deps.window;
  std::vector<std::string> ids;
  // Entries without a text "connId" are skipped, so a list made only of such entries removes the
  // bar just as an empty list does.
  for (const OverlayJson& entry : list) {
    if (const OverlayJson* id = molvex_core::json_member(entry, "connId"); id && id->is_string()) {
      ids.push_back(id->get<std::string>());
    }
  }
  if (ids.empty()) {
    {
      std::lock_guard lock(mgr->mutex);
      mgr->state.reset();
    }
    if (deps.update_tray) deps.update_tray(false);
    if (w.exists && w.exists() && w.destroy) w.destroy();  // a destroy: the bar refuses close requests
    return;
  }

  {
    std::unique_lock lock(mgr->mutex);
    if (mgr->state) {
      OverlayState& s = *mgr->state;
      bool newcomer = false;
      for (const std::string& id : ids) {
        // True when any ID was not in the previous list: [a] to [a, b] restarts the forced
        // showing, but [a, b] to [a] does not.
        newcomer = newcomer || std::find(s.conn_ids.begin(), s.conn_ids.end(), id) == s.conn_ids.end();
      }
      s.conn_ids = std::move(ids);
      if (newcomer) overlay_start_forced(s, deps.now());  // the hidden-by-user flag stays as it is
      if (w.exists && w.exists()) w.emit("overlay:sessions", OverlayJson(list));
      const std::optional<bool> tray = overlay_layout_and_show(deps, s, false);
      lock.unlock();
      report_tray(deps, tray);
      return;
    }
  }

  const std::vector<DisplayArea> displays = w.displays ? w.displays() : std::vector<DisplayArea>{};
  const std::optional<OverlayStart> start =
      overlay_start_position(deps.load_position ? deps.load_position() : std::nullopt, displays);
  // Without display information no bar is made and the state stays none, so the next list tries
  // again.
  if (!start) {
    molvex_core::log::warn(kLogOverlay, "[overlay] 取不到显示器信息，不显示悬浮条");
    return;
  }
  OverlayState s;
  s.generation = ++g_generation;
  overlay_start_forced(s, deps.now());
  s.conn_ids = std::move(ids);
  s.display = start->display;
  s.cx = start->cx;
  s.y = start->y;
  s.side = start->side;
  s.can_hide = deps.tray_exists && deps.tray_exists();
  molvex_core::log::info(kLogOverlay, "[overlay] 显示被控提示条（{}位置）", start->from_saved ? "上次的" : "默认");
  const std::uint64_t generation = s.generation;
  // The first window is created in its expanded frame.
  const OverlayFrame frame = overlay_compute_frame(s, true);
  {
    std::lock_guard lock(mgr->mutex);
    // The state is published before `create`, which waits for the main thread and so runs without
    // the lock. Meanwhile another list may remove or replace the bar, which is why the generation
    // is checked afterwards.
    mgr->state = std::move(s);
  }

  if (auto error = w.create(overlay_window_spec(frame, start->display.scale))) {
    molvex_core::log::error(kLogOverlay, "[session] 创建悬浮条失败 {}", *error);
    std::lock_guard lock(mgr->mutex);
    // The state is cleared only if it still belongs to this failed bar, never a newer one.
    if (mgr->state && mgr->state->generation == generation) mgr->state.reset();
    return;
  }
  std::optional<bool> tray;
  {
    std::lock_guard lock(mgr->mutex);
    if (mgr->state && mgr->state->generation == generation) tray = overlay_layout_and_show(deps, *mgr->state, true);
  }
  report_tray(deps, tray);
  // The watcher runs until a round finds the window gone or the generation changed.
  if (deps.spawn_watcher) deps.spawn_watcher([mgr, generation] { overlay_watch_loop(mgr, generation); });
}

bool overlay_watch_round(OverlayMgr& mgr, std::uint64_t generation) {
  const OverlayDeps& deps = mgr.deps();
  const OverlayWindowOps& w = deps.window;
  if (!w.exists()) return false;
  // A moved event the main thread skipped while the lock was busy: this round reads the place itself.
  const bool moved_unseen = mgr.moved_unseen.exchange(false);
  bool drag_pending = false;
  {
    // The lock is held only long enough to read the generation and whether a drag is pending. The
    // probe and displays below wait for the main thread and must run without it.
    std::lock_guard lock(mgr.mutex);
    if (!mgr.state || mgr.state->generation != generation) return false;  // a newer bar has its own watcher
    drag_pending = mgr.state->pending_save.has_value();
  }
  // Both wait for the main thread: no lock held. The displays only serve a drag's check. The reading
  // may be older than a moved event handled before this round takes the lock: it is dated.
  const std::uint64_t read_at = deps.now();
  const OverlayProbe probe = w.probe();
  const std::vector<DisplayArea> displays = drag_pending || moved_unseen ? w.displays() : std::vector<DisplayArea>{};
  bool inside = false;
  if (probe.pointer && probe.window && probe.visible) {
    const auto [px, py] = *probe.pointer;
    const OverlayRect& r = *probe.window;
    // The test is half-open: with r.x = 100 and width 50, px 100 up to just below 150 is inside,
    // but 150 is not.
    inside = r.x <= px && px < r.x + r.width && r.y <= py && py < r.y + r.height;
  }
  std::optional<SavedPosition> to_write;
  std::optional<bool> tray;
  {
    std::lock_guard lock(mgr.mutex);
    if (!mgr.state || mgr.state->generation != generation) return false;  // a newer bar has its own watcher
    OverlayState& s = *mgr.state;
    const std::uint64_t now = deps.now();
    // A skipped move is tracked only when this reading is newer than the pending save, so an older
    // reading cannot overwrite a move that overlay_on_moved recorded later.
    if (moved_unseen && probe.window && (!s.pending_save || read_at > s.pending_save->recorded_ms)) {
      (void)overlay_track_drag(s, *probe.window, displays, read_at);
    }
    // A position to store, if any, is kept here and written only after the lock is released.
    to_write = overlay_take_save(s, probe.window, read_at, displays, now);
    // The hover and leave form changes only once the page has loaded.
    const bool form_changed = s.ready && overlay_form_step(s, inside, now);
    // A frame held back for a drag is applied once the drag is taken or undone.
    if (form_changed || (s.frame_held && !s.pending_save)) tray = overlay_layout_and_show(deps, s, false);
  }
  report_tray(deps, tray);
  if (to_write && deps.save_position) deps.save_position(*to_write);  // never under the lock
  return true;
}

// Each round follows a sleep; the loop ends the first time a round returns false.
void overlay_watch_loop(const std::shared_ptr<OverlayMgr>& mgr, std::uint64_t generation) {
  for (;;) {
    mgr->deps().watcher_sleep();
    if (!overlay_watch_round(*mgr, generation)) return;
  }
}

void overlay_on_moved(OverlayMgr& mgr) {
  const OverlayDeps& deps = mgr.deps();
  // The place and the displays are read before the lock is tried. With no window frame or no
  // display, the event is ignored.
  const OverlayProbe probe = deps.window.probe();
  if (!probe.window) return;
  const std::vector<DisplayArea> displays = deps.window.displays();
  if (displays.empty()) return;
  // The main thread never waits for the watcher: a busy lock skips this event, and the watcher's
  // next round reads the place instead (a move may bring only this one event).
  std::unique_lock lock(mgr.mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    mgr.moved_unseen = true;
    return;
  }
  if (!mgr.state) return;
  (void)overlay_track_drag(*mgr.state, *probe.window, displays, deps.now());
}

// Marks the page ready, restarts the forced showing unless the user hid the bar, and forces a full
// layout. This sends every window setting and shows the bar, which layouts before the page was
// ready could not do.
void overlay_on_page_ready(const std::shared_ptr<OverlayMgr>& mgr) {
  change_from_main(mgr, [mgr](OverlayState& s) {
    s.ready = true;
    if (s.mode != OverlayMode::hidden_by_user) overlay_start_forced(s, mgr->deps().now());
    return overlay_layout_and_show(mgr->deps(), s, true);
  });
}

void overlay_hide_for_session(const std::shared_ptr<OverlayMgr>& mgr) {
  const OverlayDeps& deps = mgr->deps();
  const std::uint64_t last = deps.last_input ? deps.last_input() : 0;
  // A last input of 0 means none was recorded, and hiding is allowed. Otherwise, for example, an
  // input 1000 ms earlier is under 1500, so the request is refused with a notice.
  if (last != 0 && since(deps.input_clock(), last) < kHideAfterInputMs) {
    // While the controller moves the mouse or types, a click on "hide" may be theirs.
    molvex_core::log::info(kLogOverlay, "[overlay] 远程输入刚发生，不能隐藏提示条");
    OverlayJson notice = OverlayJson::object();
    notice["msg"] = "对方正在操作，只能由本机用户隐藏提示条";
    notice["ms"] = 4000;
    if (deps.window.exists && deps.window.exists()) deps.window.emit("overlay:notice", notice);
    return;
  }
  // `deps` refers into mgr, which change_from_main's lambda keeps alive even when the work is
  // deferred.
  change_from_main(mgr, [&deps](OverlayState& s) -> std::optional<bool> {
    // Without a tray, nothing could bring the bar back, so it cannot be hidden.
    if (!s.can_hide) return std::nullopt;
    molvex_core::log::info(kLogOverlay, "[overlay] 本机用户隐藏了提示条（托盘可重新显示）");
    s.hover_start = 0;
    s.leave_start = 0;
    s.mode = OverlayMode::hidden_by_user;
    s.hidden_by_user = true;
    return overlay_layout_and_show(deps, s, false);
  });
}

void overlay_show_notice(const std::shared_ptr<OverlayMgr>& mgr, const std::string& msg, std::uint64_t ms) {
  const OverlayDeps& deps = mgr->deps();
  std::optional<bool> tray;
  {
    std::lock_guard lock(mgr->mutex);
    // This call waits for the lock; `emit` only posts, so it may run under the lock.
    if (!mgr->state || !deps.window.exists || !deps.window.exists()) return;
    OverlayJson notice = OverlayJson::object();
    notice["msg"] = msg;
    notice["ms"] = ms;
    deps.window.emit("overlay:notice", notice);
    if (overlay_open_for_notice(*mgr->state, deps.now(), ms)) tray = overlay_layout_and_show(deps, *mgr->state, false);
  }
  report_tray(deps, tray);
}

void overlay_show_again(const std::shared_ptr<OverlayMgr>& mgr) {
  change_from_main(mgr, [mgr](OverlayState& s) {
    // The forced showing restarts and the user's hidden flag is cleared, but the layout is not
    // forced: only the changed parts are sent.
    overlay_start_forced(s, mgr->deps().now());
    s.hidden_by_user = false;
    return overlay_layout_and_show(mgr->deps(), s, false);
  });
}

void overlay_set_width(const std::shared_ptr<OverlayMgr>& mgr, const OverlayJson* v) {
  if (!v || !v->is_number()) return;
  const double width = v->get<double>();
  // NaN, infinities, values of 0 or less and values of 4000 or more are all ignored.
  if (!std::isfinite(width) || !(width > 0) || !(width < 4000)) return;
  change_from_main(mgr, [mgr, width](OverlayState& s) -> std::optional<bool> {
    // Reporting the same width again changes nothing and sends no layout.
    if (s.measured_width == width) return std::nullopt;
    s.measured_width = width;
    return overlay_layout_and_show(mgr->deps(), s, false);
  });
}

void overlay_context_menu(const std::shared_ptr<OverlayMgr>& mgr, const OverlayJson* v) {
  // The candidate ID is copied out of `v` before the work may be deferred, so a deferred run never
  // reads `v`.
  run_from_main(mgr, [mgr, candidate = short_text(v)](std::unique_lock<std::mutex>& lock) {
    if (!mgr->state) return;
    const bool can_hide = mgr->state->can_hide;
    const std::vector<std::string> ids = mgr->state->conn_ids;
    // The menu is built from copies after the lock is released.
    lock.unlock();
    std::vector<MenuItemSpec> items;
    using Kind = MenuItemSpec::Kind;
    if (can_hide) items.push_back(MenuItemSpec{Kind::plain, "ovm:hide", "隐藏提示条（本次远控期间）"});
    // A per-session entry appears only for an ID among the bar's current sessions; "disconnect
    // all" appears only when there is more than one session.
    if (candidate && std::find(ids.begin(), ids.end(), *candidate) != ids.end()) {
      items.push_back(MenuItemSpec{Kind::plain, "ovm:disconnect:" + *candidate, "断开此远程控制"});
    }
    if (ids.size() > 1) items.push_back(MenuItemSpec{Kind::plain, "ovm:disconnect:all", "全部断开"});
    const OverlayWindowOps& w = mgr->deps().window;
    if (items.empty() || !w.exists() || !w.popup_menu) return;
    w.popup_menu(std::move(items));
  });
}

std::optional<std::string> overlay_disconnect_target(const OverlayJson* v) {
  // "all" is returned as the target that disconnects every session; any other text passes only if
  // it is at most 128 UTF-16 units.
  if (v && v->is_string() && v->get_ref<const std::string&>() == "all") return std::string("all");
  return short_text(v);
}

}  // namespace molvex_app
