#pragma once
// The overlay bar's state and the pure rules over it: the window rectangle for a form, the look the
// mode gives, the pointer rule that moves the bar between its forms, and the drag tracking that
// turns a moved window into a new anchor. Lengths are physical pixels of the bar's display unless a
// name says points; times are now_millis() milliseconds, 0 meaning unset. No window, lock or clock
// in here: the callers inject them (overlay_mgr.hpp).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace molvex_app {

// Milliseconds from `then` to `now` on the overlay's clock; never negative.
inline std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now >= then ? now - then : 0; }

enum class OverlayMode { forced_expanded = 0, hover_expanded = 1, mini = 2, hidden_by_user = 3 };
enum class OverlaySide { left = 0, right = 1, center = 2 };

struct OverlayRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const OverlayRect&) const = default;
};

// One monitor as the shell reports it: its rectangle, the part of it not covered by panels, and its
// scale factor (physical pixels per point).
struct DisplayArea {
  OverlayRect rect;
  OverlayRect work;
  double scale = 1;
  bool operator==(const DisplayArea&) const = default;
};

struct OverlayLook {
  bool visible = false, expanded = false, dim = false, click_through = false;
  bool operator==(const OverlayLook&) const = default;
};

// The window's rectangle in physical pixels (whole numbers after the frame rule).
struct OverlayFrame {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const OverlayFrame&) const = default;
};

// The position kept in overlay-pos.json.
struct SavedPosition {
  double cx = 0, y = 0;
  OverlaySide side = OverlaySide::center;
  std::array<double, 4> display{};  // the display it was on (x, y, width, height), to find it again
  bool operator==(const SavedPosition&) const = default;
};

// Where the bar belonged before a drag: what a drag that turns out to be none gives back.
struct OverlayPlace {
  double cx = 0, y = 0;
  OverlaySide side = OverlaySide::center;
  DisplayArea display;
  std::optional<OverlayRect> last_rect;
  bool operator==(const OverlayPlace&) const = default;
};

// A drag not yet taken for good: written once the bar has been still at its place for 500 ms.
struct PendingSave {
  SavedPosition saved;
  std::uint64_t recorded_ms = 0;
  OverlayPlace before;  // from the drag's first report
};

struct OverlayState {
  std::optional<double> measured_width;  // CSS pixels, from the page
  std::optional<OverlayRect> last_rect;
  // The places asked for before last_rect, newest first, and the place a pending drag started from:
  // while the window manager works through a quick run of moves and resizes it can still report an
  // older position, which is no drag either. Forgotten once a drag is taken for good.
  std::vector<OverlayRect> earlier_rects;
  static constexpr std::size_t kEarlierRects = 4;
  std::vector<std::string> conn_ids;
  std::optional<PendingSave> pending_save;
  // A layout left the window's frame alone while a drag was pending; applied once it is settled.
  bool frame_held = false;
  std::uint64_t forced_deadline = 0;
  std::uint64_t hover_start = 0;
  std::uint64_t leave_start = 0;
  OverlayMode mode = OverlayMode::forced_expanded;
  bool hidden_by_user = false;
  double cx = 0;
  double y = 0;
  OverlaySide side = OverlaySide::center;
  std::uint64_t generation = 0;
  DisplayArea display;
  std::optional<OverlayLook> last_look;
  bool ready = false;
  bool can_hide = false;
};

inline constexpr std::uint64_t kOverlayForcedMs = 3000;
inline constexpr std::uint64_t kOverlaySaveQuietMs = 500;

// Rounds to the nearest whole number, halves away from zero.
double overlay_round(double v);

OverlayFrame overlay_compute_frame(const OverlayState& state, bool expanded);
// "left", "right" or "center": which way a bar that grows from the label should extend.
std::string overlay_align(const OverlayState& state);
OverlayLook overlay_look_of(const OverlayState& state);

// The full bar for three seconds: at creation, for a newcomer, after the page loaded, from the tray.
void overlay_start_forced(OverlayState& state, std::uint64_t now);

// How long the page shows a notice asked for `ms` (0: its default): 1 to 10 s.
std::uint64_t overlay_notice_ms(std::uint64_t ms);
// The full bar while a notice of `ms` shows: the notice is written into the full bar, so a bar that
// shows its label opens as for a newcomer, for the notice's time (a longer forced display stays). A
// bar the local user hid stays hidden. True when any field changed.
bool overlay_open_for_notice(OverlayState& state, std::uint64_t now, std::uint64_t ms);

// One watcher round of the pointer rule. True when any of the forced deadline, hover and leave
// times, mode or hidden-by-user flag changed.
bool overlay_form_step(OverlayState& state, bool pointer_inside, std::uint64_t now);

// The drag tracking for a window now at `window` (outer position and size). True when a drag's place
// was recorded (and its save postponed). False when the event is ignored: no display, no move since
// the last report (within 2 pixels of the last rect), or a place the program asked for. A pending drag
// whose bar is reported back at a place we asked for was none (a window manager mapping the bar
// first reparents it into a frame at the screen's corner, then places it): it is undone.
bool overlay_track_drag(OverlayState& state, const OverlayRect& window, const std::vector<DisplayArea>& displays,
                        std::uint64_t now);

// The watcher's step for a pending drag, with the window's place as the watcher read it at `read_at`
// (none when the read failed). Once the drag's last report is 500 ms old and the bar is still where
// it put it, the drag is taken for good: the position to write is returned and the places asked for
// before are forgotten. A bar found elsewhere is tracked as a report first (a report can be skipped
// or catch the window manager mid-way), which undoes the drag or postpones its save. A reading no
// newer than the drag's last report (a watcher that waited for a core between reading and deciding)
// says nothing about it: the next round reads again.
std::optional<SavedPosition> overlay_take_save(OverlayState& state, const std::optional<OverlayRect>& window,
                                               std::uint64_t read_at, const std::vector<DisplayArea>& displays,
                                               std::uint64_t now);

// Where a new bar starts: the saved position when its display is still attached with the same
// rectangle and contains the point, else the default near the top right of the first display.
struct OverlayStart {
  DisplayArea display;
  double cx = 0, y = 0;
  OverlaySide side = OverlaySide::center;
  bool from_saved = false;
};
std::optional<OverlayStart> overlay_start_position(const std::optional<SavedPosition>& saved,
                                                   const std::vector<DisplayArea>& displays);

}  // namespace molvex_app
