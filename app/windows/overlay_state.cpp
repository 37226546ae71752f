/*
 * Holds the pure rules for the overlay bar, working only on OverlayState and the values passed in.
 * overlay_compute_frame sizes the bar in points, scales it, and places it by side or by which
 * third of the work area holds the anchor cx. overlay_form_step moves between the forced,
 * hover-expanded, mini and hidden forms from pointer reports and times. overlay_track_drag and
 * overlay_take_save turn window-move reports into a pending anchor, then into a position to save
 * once it has been still for kOverlaySaveQuietMs, and overlay_start_position picks the starting
 * anchor.
 */
#include "app/windows/overlay_state.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace molvex_app {
namespace {

// A NaN bound is ignored: a display reporting nonsense must not make the bar's position NaN
// through the clamp.
double at_most(double v, double bound) { return std::isnan(bound) ? v : (v > bound ? bound : v); }
// Same as at_most, but raises v to the bound instead.
double at_least(double v, double bound) { return std::isnan(bound) ? v : (v < bound ? bound : v); }

// Which third of the work area the anchor lies in: the full bar grows away from the nearer edge.
enum class Third { left, middle, right };
// Splits at one third and two thirds of the width: with work x 0 and width 1920, a point at 1400
// gives r ≈ 0.73 (right) and a point at 600 gives 0.31 (left).
Third third_of(double point, const OverlayRect& work) {
  const double r = (point - work.x) / work.width;
  if (r > 2.0 / 3.0) return Third::right;
  if (r < 1.0 / 3.0) return Third::left;
  return Third::middle;
}

bool expanded_mode(OverlayMode mode) {
  return mode == OverlayMode::forced_expanded || mode == OverlayMode::hover_expanded;
}

void settle(OverlayState& s) {
  // Returns to mini, or to hidden when the user hid the bar, and clears both pointer timers.
  s.mode = s.hidden_by_user ? OverlayMode::hidden_by_user : OverlayMode::mini;
  s.hover_start = 0;
  s.leave_start = 0;
}

// Within 2 pixels: a report of that place (the program's own resize may shift the window a little).
bool same_place(const OverlayRect& window, const OverlayRect& place) {
  // Only the position is compared; width and height may differ.
  return std::abs(window.x - place.x) <= 2 && std::abs(window.y - place.y) <= 2;
}

double intersection_area(const OverlayRect& a, const OverlayRect& b) {
  const double w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const double h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  // Disjoint or merely touching rectangles give 0.
  return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace

double overlay_round(double v) { return std::round(v); }

OverlayFrame overlay_compute_frame(const OverlayState& state, bool expanded) {
  const double s = state.display.scale;
  const OverlayRect& work = state.display.work;
  double width_pt = 0, height_pt = 0;
  if (expanded) {
    // Expanded width in points is the measured page width plus 10, capped at 760, or 520 without a
    // measurement; it is then capped by the work width in points, but never below the smaller of
    // that width and 240. With scale 2 and work width 1920, avail is 960; a measured 300.2 gives
    // 311 points, so 622 pixels.
    const double avail = work.width / s;
    const double wanted = state.measured_width && *state.measured_width > 0
                              ? std::min(std::ceil(*state.measured_width) + 10, 760.0)
                              : 520.0;
    width_pt = std::max(at_most(at_most(avail, wanted), 760.0), at_most(avail, 240.0));
    height_pt = 42;
  } else {
    // The mini label is 96 points wide for zero or one connection and 116 for more.
    width_pt = state.conn_ids.size() < 2 ? 96 : 116;
    height_pt = 22;
  }
  // Points are scaled to pixels, rounded, and capped by the work area's size.
  const double w = at_most(overlay_round(width_pt * s), work.width);
  const double h = at_most(overlay_round(height_pt * s), work.height);

  double raw_x = 0;
  switch (state.side) {
    case OverlaySide::left: raw_x = work.x; break;
    case OverlaySide::right: raw_x = work.x + work.width - w; break;
    case OverlaySide::center:
      switch (third_of(state.cx, work)) {
        case Third::right: raw_x = state.cx + 48 * s - w; break;  // right edge 48 points right of the anchor
        case Third::left: raw_x = state.cx - 48 * s; break;       // left edge 48 points left of it
        case Third::middle: raw_x = state.cx - w / 2; break;
      }
      break;
  }
  // After rounding, the position is clamped into the work area: with work x 0, width 1920, w 622
  // and raw_x 1500, x becomes 1298.
  const double x = at_least(at_most(overlay_round(raw_x), work.x + work.width - w), work.x);
  const double y = at_least(at_most(overlay_round(state.y), work.y + work.height - h), work.y);
  return OverlayFrame{x, y, w, h};
}

// Follows the same placement rule as overlay_compute_frame, so the page grows the bar in the
// direction the frame is anchored.
std::string overlay_align(const OverlayState& state) {
  switch (state.side) {
    case OverlaySide::left: return "left";
    case OverlaySide::right: return "right";
    case OverlaySide::center: break;
  }
  switch (third_of(state.cx, state.display.work)) {
    case Third::right: return "right";
    case Third::left: return "left";
    case Third::middle: break;
  }
  return "center";
}

OverlayLook overlay_look_of(const OverlayState& state) {
  switch (state.mode) {
    case OverlayMode::hidden_by_user: return OverlayLook{false, false, false, true};
    // A mini label is dim only while no hover is being timed, and it is click-through; both
    // expanded forms are visible, not dim, and take clicks.
    case OverlayMode::mini: return OverlayLook{true, false, state.hover_start == 0, true};
    case OverlayMode::forced_expanded:
    case OverlayMode::hover_expanded: break;
  }
  return OverlayLook{true, true, false, false};
}

void overlay_start_forced(OverlayState& state, std::uint64_t now) {
  state.forced_deadline = now + kOverlayForcedMs;
  state.hover_start = 0;
  state.leave_start = 0;
  state.mode = OverlayMode::forced_expanded;
}

std::uint64_t overlay_notice_ms(std::uint64_t ms) {
  // 0 means the default of 4000; any other value is held to 1000..10000, so 500 gives 1000 and
  // 30000 gives 10000.
  return std::clamp<std::uint64_t>(ms == 0 ? 4000 : ms, 1000, 10000);
}

bool overlay_open_for_notice(OverlayState& s, std::uint64_t now, std::uint64_t ms) {
  if (s.mode == OverlayMode::hidden_by_user) return false;
  const std::uint64_t until = now + overlay_notice_ms(ms);
  // A forced display that already lasts at least this long is left alone and reported as
  // unchanged.
  if (s.mode == OverlayMode::forced_expanded && s.forced_deadline >= until) return false;
  overlay_start_forced(s, now);
  s.forced_deadline = until;
  return true;
}

bool overlay_form_step(OverlayState& s, bool inside, std::uint64_t now) {
  // The snapshot covers only these five fields, so changes to anchors, width or drag state are not
  // reported.
  const auto before = std::make_tuple(s.forced_deadline, s.hover_start, s.leave_start, s.mode, s.hidden_by_user);
  switch (s.mode) {
    case OverlayMode::forced_expanded:
      // The forced form ignores the pointer until its deadline. After that, the bar stays open as
      // hover-expanded if the pointer is inside, and settles otherwise.
      if (now < s.forced_deadline) break;
      if (inside) {
        s.mode = OverlayMode::hover_expanded;
        s.leave_start = 0;
      } else {
        settle(s);
      }
      break;
    case OverlayMode::hover_expanded:
      // Leaving is timed from the first report outside: more than 999 ms outside settles the bar,
      // and coming back inside resets the timer.
      if (inside) s.leave_start = 0;
      else if (s.leave_start == 0) s.leave_start = now;
      else if (since(now, s.leave_start) > 999) settle(s);
      break;
    case OverlayMode::mini:
      if (!inside) {
        s.hover_start = 0;
      } else if (s.hover_start == 0) {
        s.hover_start = now;
      } else if (since(now, s.hover_start) > 599) {
        s.mode = OverlayMode::hover_expanded;
        s.hover_start = 0;
        s.leave_start = 0;
      }
      break;
    case OverlayMode::hidden_by_user:
      break;
  }
  return before != std::make_tuple(s.forced_deadline, s.hover_start, s.leave_start, s.mode, s.hidden_by_user);
}

bool overlay_track_drag(OverlayState& state, const OverlayRect& window, const std::vector<DisplayArea>& displays,
                        std::uint64_t now) {
  if (displays.empty()) return false;
  // The display sharing the most area with the window is chosen; starting best at -1 lets a
  // display win even with zero overlap.
  const DisplayArea* chosen = &displays.front();
  double best = -1;
  for (const DisplayArea& d : displays) {
    const double area = intersection_area(window, d.rect);
    if (area >= best) {  // on equal areas the later display wins
      best = area;
      chosen = &d;
    }
  }
  if (state.last_rect && same_place(window, *state.last_rect)) return false;  // our own resize, or no move
  if (std::any_of(state.earlier_rects.begin(), state.earlier_rects.end(),
                  [&window](const OverlayRect& asked) { return same_place(window, asked); })) {
    // Back at a place we asked for: the reports of a pending drag were the window manager's.
    if (state.pending_save) {
      const OverlayPlace& before = state.pending_save->before;
      state.cx = before.cx;
      state.y = before.y;
      state.side = before.side;
      state.display = before.display;
      state.last_rect = before.last_rect;
      state.pending_save.reset();
    }
    return false;
  }
  const double s = chosen->scale;
  const OverlayRect& work = chosen->work;
  const double x = window.x, y = window.y, w = window.width;

  OverlaySide side = OverlaySide::center;
  // Within 40 points of a work-area edge the bar takes that side; otherwise it stays centred on
  // its anchor.
  if (x - work.x <= 40 * s) side = OverlaySide::left;
  else if ((work.x + work.width) - (x + w) <= 40 * s) side = OverlaySide::right;

  const double half = 48 * s;  // half the one-session label's width
  double cx = x + w / 2;
  // For an expanded bar, the anchor is the label's centre rather than the window's: half a label
  // width in from the right edge in the right third, or from the left edge in the left third, the
  // reverse of the frame rule.
  if (expanded_mode(state.mode)) {
    switch (third_of(x + w / 2, work)) {
      case Third::right: cx = x + w - half; break;
      case Third::left: cx = x + half; break;
      case Third::middle: break;
    }
  }
  // The drag's first report: the place it started from counts as ours until the drag is taken.
  std::optional<OverlayPlace> before;
  // Only a drag's first report records the place to restore and pushes the previous rect onto
  // earlier_rects, newest first, keeping at most kEarlierRects.
  if (!state.pending_save) {
    before = OverlayPlace{state.cx, state.y, state.side, state.display, state.last_rect};
    if (state.last_rect) {
      state.earlier_rects.insert(state.earlier_rects.begin(), *state.last_rect);
      if (state.earlier_rects.size() > OverlayState::kEarlierRects) state.earlier_rects.pop_back();
    }
  }
  state.last_rect = window;

  // Keeps the anchor at least half a label width (or half the work width, if smaller) inside the
  // work area: at scale 1 with work 0..1920, cx 1900 becomes 1872.
  const double e = std::min(half, work.width / 2);
  cx = overlay_round(std::max(work.x + e, std::min(cx, work.x + work.width - e)));
  // Keeps the top between the work area's top and the lowest place where a 22-point mini label
  // still fits.
  const double top = overlay_round(std::max(work.y, std::min(y, std::max(work.y, work.y + work.height - 22 * s))));
  state.cx = cx;
  state.y = top;
  state.side = side;
  state.display = *chosen;
  const SavedPosition saved{cx, top, side, {chosen->rect.x, chosen->rect.y, chosen->rect.width, chosen->rect.height}};
  // A new drag stores its place to return to; a continuing drag keeps its original before and
  // refreshes only the position and time.
  if (before) {
    state.pending_save = PendingSave{saved, now, *before};
  } else {
    state.pending_save->saved = saved;  // a continuing drag postpones the write
    state.pending_save->recorded_ms = now;
  }
  return true;
}

std::optional<SavedPosition> overlay_take_save(OverlayState& state, const std::optional<OverlayRect>& window,
                                               std::uint64_t read_at, const std::vector<DisplayArea>& displays,
                                               std::uint64_t now) {
  // Nothing is taken until the drag's last report is at least kOverlaySaveQuietMs old.
  if (!state.pending_save || since(now, state.pending_save->recorded_ms) < kOverlaySaveQuietMs) return std::nullopt;
  // A window read at or before the last report is ignored; when no read was made at all, the save
  // is taken.
  if (window && read_at <= state.pending_save->recorded_ms) return std::nullopt;
  if (window && state.last_rect && !same_place(*window, *state.last_rect)) {
    (void)overlay_track_drag(state, *window, displays, now);
    return std::nullopt;  // undone, or a new place that waits its 500 ms
  }
  const SavedPosition saved = state.pending_save->saved;
  state.pending_save.reset();
  // After this, a report at an older requested place counts as a real drag.
  state.earlier_rects.clear();  // from now on only the dragged place is ours
  return saved;
}

std::optional<OverlayStart> overlay_start_position(const std::optional<SavedPosition>& saved,
                                                   const std::vector<DisplayArea>& displays) {
  if (displays.empty()) return std::nullopt;
  if (saved) {
    const auto& d = saved->display;
    // Any non-finite value from the file rejects the saved position.
    const bool finite = std::isfinite(saved->cx) && std::isfinite(saved->y) &&
                        std::all_of(d.begin(), d.end(), [](double v) { return std::isfinite(v); });
    if (finite) {
      for (const DisplayArea& area : displays) {
        const OverlayRect& r = area.rect;
        // The display must match exactly on all four values, and the anchor must lie inside its
        // full rectangle, with the right and bottom edges excluded.
        if (r.x != d[0] || r.y != d[1] || r.width != d[2] || r.height != d[3]) continue;
        if (r.x <= saved->cx && saved->cx < r.x + r.width && r.y <= saved->y && saved->y < r.y + r.height) {
          return OverlayStart{area, saved->cx, saved->y, saved->side, true};
        }
      }
    }
  }
  const DisplayArea& first = displays.front();
  const double s = first.scale;
  const OverlayRect& work = first.work;
  OverlayStart start;
  start.display = first;
  start.side = OverlaySide::center;
  // With scale 1 and work area 0,0,1920,1040: y is 4 and cx = 1920 - min(160, 912) - 48 = 1712.
  start.y = work.y + 4 * s;
  // The label's right edge 160 points from the work area's right edge, 4 points below its top.
  start.cx = work.x + work.width - std::min(160 * s, std::max(0.0, (work.width - 96 * s) / 2)) - 48 * s;
  return start;
}

}  // namespace molvex_app
