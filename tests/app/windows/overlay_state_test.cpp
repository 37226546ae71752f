// The overlay bar's pure rules: the frame for a form, the pointer rule on a driven clock, the drag
// tracking and where a new bar starts.
#include "app/windows/overlay_state.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace molvex_app {

void PrintTo(const OverlayFrame& f, std::ostream* os) { *os << f.x << "," << f.y << " " << f.width << "x" << f.height; }
void PrintTo(const OverlayRect& r, std::ostream* os) { *os << r.x << "," << r.y << " " << r.width << "x" << r.height; }
void PrintTo(const SavedPosition& p, std::ostream* os) {
  *os << "cx=" << p.cx << " y=" << p.y << " side=" << static_cast<int>(p.side);
}

namespace {

DisplayArea display(double x, double y, double w, double h, double scale = 1, double panel = 0) {
  return DisplayArea{{x, y, w, h}, {x, y + panel, w, h - panel}, scale};
}

OverlayState state_on(const DisplayArea& d, double cx, double y, OverlaySide side = OverlaySide::center, int sessions = 1) {
  OverlayState s;
  s.display = d;
  s.cx = cx;
  s.y = y;
  s.side = side;
  for (int i = 0; i < sessions; ++i) s.conn_ids.push_back("c" + std::to_string(i));
  return s;
}

TEST(OverlayFrame, SizeAndPlaceTable) {
  const DisplayArea hd = display(0, 0, 1920, 1080);
  const DisplayArea panel = display(0, 0, 1920, 1080, 1, 30);
  const DisplayArea hidpi = display(0, 0, 3840, 2160, 2);
  const DisplayArea odd = display(0, 0, 1920, 1080, 1.5);
  const DisplayArea narrow = display(0, 0, 300, 600);
  const DisplayArea tiny = display(0, 0, 200, 600);
  const DisplayArea huge_scale = display(0, 0, 200, 600, 3);
  const DisplayArea left_of_primary = display(-1920, 0, 1920, 1080);
  struct Case {
    const char* what;
    OverlayState state;
    std::optional<double> measured;
    bool expanded;
    OverlayFrame want;
  };
  const Case cases[] = {
      {"no measurement: 520 points, centred on a middle anchor", state_on(hd, 960, 4), {}, true, {700, 4, 520, 42}},
      {"measured 900 is cut to 760", state_on(hd, 960, 4), 900, true, {580, 4, 760, 42}},
      {"measured 300.2 rounds up, plus 10", state_on(hd, 960, 4), 300.2, true, {805, 4, 311, 42}},
      {"measured 0 counts as none", state_on(hd, 960, 4), 0, true, {700, 4, 520, 42}},
      {"one session: 96 x 22", state_on(hd, 960, 4), {}, false, {912, 4, 96, 22}},
      {"two sessions: 116 x 22", state_on(hd, 960, 4, OverlaySide::center, 2), {}, false, {902, 4, 116, 22}},
      // Anchor in the right third: the bar grows leftwards, ending 48 points past the anchor.
      {"right third grows leftwards", state_on(hd, 1500, 4), {}, true, {1028, 4, 520, 42}},
      {"right third mini", state_on(hd, 1500, 4), {}, false, {1452, 4, 96, 22}},
      {"left third grows rightwards", state_on(hd, 300, 4), {}, true, {252, 4, 520, 42}},
      {"side left pins to the work area's left edge", state_on(hd, 960, 4, OverlaySide::left), {}, true, {0, 4, 520, 42}},
      {"side right pins to its right edge", state_on(hd, 960, 4, OverlaySide::right), {}, false, {1824, 4, 96, 22}},
      {"above the work area is pushed below the panel", state_on(panel, 960, 0), {}, false, {912, 30, 96, 22}},
      {"below the bottom is pushed up", state_on(hd, 960, 5000), {}, true, {700, 1038, 520, 42}},
      {"anchor at the right edge is pushed inside", state_on(hd, 1919, 4), {}, false, {1824, 4, 96, 22}},
      {"scale 2 doubles everything", state_on(hidpi, 1920, 8), {}, false, {1824, 8, 192, 44}},
      {"scale 2 expanded", state_on(hidpi, 1920, 8), {}, true, {1400, 8, 1040, 84}},
      // 311 points x 1.5 = 466.5 rounds away from zero to 467, and so does 960 - 233.5; 42 x 1.5 = 63.
      {"scale 1.5 rounds halves up", state_on(odd, 960, 4), 300.5, true, {727, 4, 467, 63}},
      {"never under 240 points", state_on(hd, 960, 4), 100, true, {840, 4, 240, 42}},
      {"a work area of 300 points gives 300", state_on(narrow, 150, 0), {}, true, {0, 0, 300, 42}},
      {"a work area of 200 points gives 200", state_on(tiny, 100, 0), {}, true, {0, 0, 200, 42}},
      {"wider than the work area: cut, at its left edge", state_on(huge_scale, 100, 0), {}, false, {0, 0, 200, 66}},
      // -959.5 - 48 = -1007.5 rounds away from zero.
      {"negative coordinates round away from zero", state_on(left_of_primary, -959.5, 4), {}, false, {-1008, 4, 96, 22}},
  };
  for (const Case& c : cases) {
    OverlayState s = c.state;
    s.measured_width = c.measured;
    EXPECT_EQ(overlay_compute_frame(s, c.expanded), c.want) << c.what;
  }
}

TEST(OverlayFrame, BoundsThatAreNotNumbersLeaveTheValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  OverlayState s = state_on(DisplayArea{{0, 0, 1920, 1080}, {0, nan, 1920, 1080}, 1}, 960, 40);
  const OverlayFrame f = overlay_compute_frame(s, false);
  EXPECT_EQ(f.y, 40);
  EXPECT_EQ(f.width, 96);
}

TEST(OverlayFrame, AlignFollowsSideAndThird) {
  const DisplayArea hd = display(0, 0, 1920, 1080);
  EXPECT_EQ(overlay_align(state_on(hd, 1500, 0)), "right");
  EXPECT_EQ(overlay_align(state_on(hd, 300, 0)), "left");
  EXPECT_EQ(overlay_align(state_on(hd, 960, 0)), "center");
  EXPECT_EQ(overlay_align(state_on(hd, 1500, 0, OverlaySide::left)), "left");
  EXPECT_EQ(overlay_align(state_on(hd, 300, 0, OverlaySide::right)), "right");
}

TEST(OverlayLookTest, ByMode) {
  OverlayState s;
  s.mode = OverlayMode::hidden_by_user;
  EXPECT_EQ(overlay_look_of(s), (OverlayLook{false, false, false, true}));
  s.mode = OverlayMode::mini;
  EXPECT_EQ(overlay_look_of(s), (OverlayLook{true, false, true, true}));
  s.hover_start = 5;
  EXPECT_EQ(overlay_look_of(s), (OverlayLook{true, false, false, true}));
  for (auto m : {OverlayMode::forced_expanded, OverlayMode::hover_expanded}) {
    s.mode = m;
    EXPECT_EQ(overlay_look_of(s), (OverlayLook{true, true, false, false}));
  }
}

// Drives the rule as the watcher does: one step per 100 ms round with the pointer as scripted.
struct FormDriver {
  OverlayState s;
  std::uint64_t now = 10'000;
  bool step(bool inside, std::uint64_t advance = 100) {
    now += advance;
    return overlay_form_step(s, inside, now);
  }
};

TEST(OverlayForm, ForcedDisplaySettlesToMiniOrHoverAtTheDeadline) {
  FormDriver d;
  overlay_start_forced(d.s, d.now);
  for (int i = 0; i < 29; ++i) EXPECT_FALSE(d.step(false)) << i;  // 2900 ms: still forced
  EXPECT_EQ(d.s.mode, OverlayMode::forced_expanded);
  EXPECT_TRUE(d.step(false));  // 3000 ms: from the deadline on
  EXPECT_EQ(d.s.mode, OverlayMode::mini);

  FormDriver h;
  overlay_start_forced(h.s, h.now);
  h.s.leave_start = 7;
  h.step(true, 3000);
  EXPECT_EQ(h.s.mode, OverlayMode::hover_expanded);
  EXPECT_EQ(h.s.leave_start, 0u);

  FormDriver hidden;
  overlay_start_forced(hidden.s, hidden.now);
  hidden.s.hidden_by_user = true;
  hidden.step(false, 3000);
  EXPECT_EQ(hidden.s.mode, OverlayMode::hidden_by_user);
}

TEST(OverlayForm, HoverOnTheLabelUndimsThenExpandsAfter600Ms) {
  FormDriver d;
  d.s.mode = OverlayMode::mini;
  ASSERT_TRUE(d.step(true));  // hover starts: only the dim flag changes
  EXPECT_EQ(d.s.mode, OverlayMode::mini);
  EXPECT_FALSE(overlay_look_of(d.s).dim);
  const std::uint64_t started = d.now;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(d.step(true));  // 500 ms
  EXPECT_FALSE(d.step(true, 50));                          // 550 ms: nothing
  EXPECT_EQ(d.s.mode, OverlayMode::mini);
  EXPECT_TRUE(d.step(true, 50));  // 600 ms
  EXPECT_EQ(d.now - started, 600u);
  EXPECT_EQ(d.s.mode, OverlayMode::hover_expanded);
  EXPECT_EQ(d.s.hover_start, 0u);

  FormDriver away;
  away.s.mode = OverlayMode::mini;
  away.step(true);
  away.step(true, 500);
  EXPECT_TRUE(away.step(false));  // leaving the label clears the hover
  EXPECT_EQ(away.s.hover_start, 0u);
  EXPECT_TRUE(overlay_look_of(away.s).dim);
}

TEST(OverlayForm, LeavingTheBarFor900MsAndComingBackKeepsItOpen) {
  FormDriver d;
  d.s.mode = OverlayMode::hover_expanded;
  EXPECT_TRUE(d.step(false));  // leave recorded
  for (int i = 0; i < 9; ++i) d.step(false);  // 900 ms
  EXPECT_EQ(d.s.mode, OverlayMode::hover_expanded);
  EXPECT_TRUE(d.step(true));  // back: leave cleared
  EXPECT_EQ(d.s.leave_start, 0u);
  EXPECT_EQ(d.s.mode, OverlayMode::hover_expanded);

  d.step(false);
  for (int i = 0; i < 9; ++i) d.step(false);
  EXPECT_EQ(d.s.mode, OverlayMode::hover_expanded);  // 900 ms away
  d.step(false);  // 1000 ms away: more than 999
  EXPECT_EQ(d.s.mode, OverlayMode::mini);

  FormDriver hidden;
  hidden.s.mode = OverlayMode::hover_expanded;
  hidden.s.hidden_by_user = true;
  hidden.step(false);
  hidden.step(false, 1000);
  EXPECT_EQ(hidden.s.mode, OverlayMode::hidden_by_user);
}

TEST(OverlayForm, HiddenByTheUserIgnoresThePointerAndAClockThatGoesBack) {
  FormDriver d;
  d.s.mode = OverlayMode::hidden_by_user;
  d.s.hidden_by_user = true;
  EXPECT_FALSE(d.step(true));
  EXPECT_FALSE(d.step(false));

  // A stored time later than the clock counts as no time passed.
  FormDriver back;
  back.s.mode = OverlayMode::mini;
  back.s.hover_start = back.now + 5000;
  EXPECT_FALSE(back.step(true));
  EXPECT_EQ(back.s.mode, OverlayMode::mini);
}

TEST(OverlayDrag, SideAnchorAndPendingSave) {
  const DisplayArea hd = display(0, 0, 1920, 1080, 1, 30);
  struct Case {
    const char* what;
    OverlayMode mode;
    OverlayRect window;
    OverlaySide side;
    double cx, y;
  };
  const Case cases[] = {
      {"within 40 points of the left edge", OverlayMode::mini, {40, 100, 96, 22}, OverlaySide::left, 88, 100},
      {"41 points from the left edge", OverlayMode::mini, {41, 100, 96, 22}, OverlaySide::center, 89, 100},
      {"near the right edge", OverlayMode::mini, {1790, 100, 96, 22}, OverlaySide::right, 1838, 100},
      {"expanded in the right third keeps its right end", OverlayMode::hover_expanded, {1300, 100, 520, 42},
       OverlaySide::center, 1772, 100},
      {"expanded in the left third keeps its left end", OverlayMode::forced_expanded, {100, 100, 520, 42},
       OverlaySide::center, 148, 100},
      {"expanded in the middle", OverlayMode::hover_expanded, {700, 100, 520, 42}, OverlaySide::center, 960, 100},
      {"above the panel is pushed down", OverlayMode::mini, {900, 2, 96, 22}, OverlaySide::center, 948, 30},
      {"off the bottom is pushed up to leave a label", OverlayMode::mini, {900, 1200, 96, 22}, OverlaySide::center, 948, 1058},
      {"half pixels round away from zero", OverlayMode::mini, {900.5, 100.5, 96, 22}, OverlaySide::center, 949, 101},
      // The anchor is kept half a label inside the work area.
      {"dragged past the left edge", OverlayMode::mini, {-80, 100, 96, 22}, OverlaySide::left, 48, 100},
  };
  for (const Case& c : cases) {
    OverlayState s = state_on(hd, 960, 4);
    s.mode = c.mode;
    ASSERT_TRUE(overlay_track_drag(s, c.window, {hd}, 777)) << c.what;
    EXPECT_EQ(s.side, c.side) << c.what;
    EXPECT_EQ(s.cx, c.cx) << c.what;
    EXPECT_EQ(s.y, c.y) << c.what;
    EXPECT_EQ(s.last_rect, c.window) << c.what;
    ASSERT_TRUE(s.pending_save) << c.what;
    EXPECT_EQ(s.pending_save->recorded_ms, 777u);
    EXPECT_EQ(s.pending_save->saved, (SavedPosition{c.cx, c.y, c.side, {0, 0, 1920, 1080}})) << c.what;
  }
}

TEST(OverlayDrag, OwnMovesAndMissingDisplaysAreIgnored) {
  const DisplayArea hd = display(0, 0, 1920, 1080);
  OverlayState s = state_on(hd, 960, 4);
  s.last_rect = OverlayRect{912, 4, 96, 22};
  EXPECT_FALSE(overlay_track_drag(s, {914, 2, 520, 42}, {hd}, 1));  // our own resize, 2 pixels off
  EXPECT_FALSE(s.pending_save);
  EXPECT_TRUE(overlay_track_drag(s, {915, 4, 96, 22}, {hd}, 1));
  EXPECT_FALSE(overlay_track_drag(s, {100, 100, 96, 22}, {}, 2));

  // A quick run of layouts: the window manager may still report an older place with a newer size.
  s = state_on(hd, 1712, 4);
  s.earlier_rects = {OverlayRect{1240, 4, 520, 42}, OverlayRect{1664, 4, 96, 22}};
  s.last_rect = OverlayRect{1224, 4, 536, 42};
  EXPECT_FALSE(overlay_track_drag(s, {1240, 4, 536, 42}, {hd}, 3));
  EXPECT_FALSE(overlay_track_drag(s, {1664, 4, 536, 42}, {hd}, 3));
  EXPECT_EQ(s.last_rect, (OverlayRect{1224, 4, 536, 42}));
  // A real drag is taken once the bar has been still for 500 ms; until then the places asked for
  // and the one it started from still count as ours, from then on only the dragged place does.
  EXPECT_TRUE(overlay_track_drag(s, {20, 300, 536, 42}, {hd}, 4));
  EXPECT_EQ(s.earlier_rects.size(), 3u);
  EXPECT_FALSE(overlay_take_save(s, OverlayRect{20, 300, 536, 42}, 503, {hd}, 503));
  EXPECT_TRUE(overlay_take_save(s, OverlayRect{20, 300, 536, 42}, 504, {hd}, 504));
  EXPECT_TRUE(s.earlier_rects.empty());
  EXPECT_FALSE(s.pending_save);
  EXPECT_EQ(s.last_rect, (OverlayRect{20, 300, 536, 42}));

  // A later drag replaces the pending save, which postpones the write.
  EXPECT_TRUE(overlay_track_drag(s, {500, 300, 96, 22}, {hd}, 7));
  EXPECT_TRUE(overlay_track_drag(s, {500, 320, 96, 22}, {hd}, 9));
  EXPECT_EQ(s.pending_save->recorded_ms, 9u);
  EXPECT_EQ(s.pending_save->saved.cx, 548);
  EXPECT_EQ(s.pending_save->saved.y, 320);
  EXPECT_EQ(s.pending_save->before.last_rect, (OverlayRect{20, 300, 536, 42}));  // where the drag began
}

// Reports of the bar's place one after the other, as the moved events and the watcher's rounds
// bring them, and what is saved. The bar was asked to 1240,4 (520 x 42, right end 48 points right
// of its anchor 1712) and before that to 1664,4 (the label).
TEST(OverlayDrag, OnlyAPlaceTheBarStaysAtIsSaved) {
  const DisplayArea hd = display(0, 0, 1920, 1080);
  struct Step {
    enum { report, watch } kind;
    std::uint64_t at;
    OverlayRect window;
    std::uint64_t read_at = 0;  // a watch: when its reading was taken (0: at `at`)
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<SavedPosition> saves;
    double cx, y;  // the anchor afterwards
  };
  const OverlayRect asked{1240, 4, 520, 42}, label{1664, 4, 96, 22}, corner{0, 0, 520, 42};
  const SavedPosition left300{68, 300, OverlaySide::left, {0, 0, 1920, 1080}};
  const Case cases[] = {
      // Openbox reparents a newly mapped window into a frame at 0,0 and places the frame after.
      {"mapping: the frame at the corner, then our place",
       {{Step::report, 10, corner}, {Step::report, 20, asked}, {Step::watch, 600, asked}, {Step::watch, 2000, asked}},
       {}, 1712, 4},
      {"mapping: our place, the corner, our place with a stale size",
       {{Step::report, 10, asked}, {Step::report, 20, corner}, {Step::report, 30, {1240, 4, 96, 22}},
        {Step::watch, 2000, asked}},
       {}, 1712, 4},
      {"mapping: the corner is the last report, the watcher finds the bar at our place",
       {{Step::report, 10, corner}, {Step::watch, 100, corner}, {Step::watch, 510, asked}, {Step::watch, 2000, asked}},
       {}, 1712, 4},
      {"dragged away and back to the label before the save", {{Step::report, 10, {600, 300, 520, 42}},
        {Step::report, 200, label}, {Step::watch, 2000, label}}, {}, 1712, 4},
      {"a drag, still for 500 ms", {{Step::report, 10, {600, 300, 520, 42}}, {Step::report, 20, {20, 300, 520, 42}},
        {Step::watch, 519, {20, 300, 520, 42}}, {Step::watch, 520, {20, 300, 520, 42}},
        {Step::watch, 2000, {20, 300, 520, 42}}}, {left300}, 68, 300},
      {"a drag whose last report was skipped: saved where the bar is",
       {{Step::report, 10, {600, 300, 520, 42}}, {Step::watch, 510, {20, 300, 520, 42}},
        {Step::watch, 1009, {20, 300, 520, 42}}, {Step::watch, 1010, {20, 300, 520, 42}}},
       {left300}, 68, 300},
      // The watcher read the bar before the drag's only report and got a core again 600 ms later:
      // that reading is no news of the drag.
      {"a reading older than the drag's report", {{Step::report, 20, {20, 300, 520, 42}},
        {Step::watch, 620, asked, 10}, {Step::watch, 720, {20, 300, 520, 42}}}, {left300}, 68, 300},
  };
  for (const Case& c : cases) {
    OverlayState s = state_on(hd, 1712, 4);
    s.mode = OverlayMode::forced_expanded;
    s.last_rect = asked;
    s.earlier_rects = {label};
    std::vector<SavedPosition> saves;
    for (const Step& step : c.steps) {
      if (step.kind == Step::report) {
        (void)overlay_track_drag(s, step.window, {hd}, step.at);
      } else if (auto saved = overlay_take_save(s, step.window, step.read_at ? step.read_at : step.at, {hd}, step.at)) {
        saves.push_back(*saved);
      }
    }
    EXPECT_EQ(saves, c.saves) << c.what;
    EXPECT_FALSE(s.pending_save) << c.what;
    EXPECT_EQ(s.cx, c.cx) << c.what;
    EXPECT_EQ(s.y, c.y) << c.what;
  }
}

TEST(OverlayDrag, TheDisplayWithTheLargestShareWinsAndTheLaterOnTies) {
  const DisplayArea a = display(0, 0, 1920, 1080);
  const DisplayArea b = display(1920, 0, 2560, 1440, 2);
  OverlayState s = state_on(a, 960, 4);
  ASSERT_TRUE(overlay_track_drag(s, {1900, 100, 96, 22}, {a, b}, 1));
  EXPECT_EQ(s.display, b);  // 76 of 96 pixels lie on b
  ASSERT_TRUE(overlay_track_drag(s, {1872, 300, 96, 22}, {a, b}, 2));
  EXPECT_EQ(s.display, b);  // 48 and 48: the later one
  ASSERT_TRUE(overlay_track_drag(s, {1000, 500, 96, 22}, {a, b}, 3));
  EXPECT_EQ(s.display, a);
}

TEST(OverlayStartTest, SavedPositionOnlyOnTheSameDisplay) {
  const DisplayArea a = display(0, 0, 1920, 1080, 1, 30);
  const DisplayArea b = display(1920, 0, 2560, 1440);
  const SavedPosition on_b{2000, 50, OverlaySide::left, {1920, 0, 2560, 1440}};

  auto start = overlay_start_position(on_b, {a, b});
  ASSERT_TRUE(start);
  EXPECT_TRUE(start->from_saved);
  EXPECT_EQ(start->display, b);
  EXPECT_EQ(start->side, OverlaySide::left);
  EXPECT_EQ(start->cx, 2000);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::optional<SavedPosition> defaults[] = {
      std::nullopt,
      SavedPosition{2000, 50, OverlaySide::left, {1920, 0, 1920, 1080}},   // resolution changed
      SavedPosition{5000, 50, OverlaySide::left, {1920, 0, 2560, 1440}},   // point outside the display
      SavedPosition{nan, 50, OverlaySide::left, {1920, 0, 2560, 1440}},
      SavedPosition{2000, 50, OverlaySide::left, {1920, 0, INFINITY, 1440}},
  };
  for (const auto& saved : defaults) {
    start = overlay_start_position(saved, {a, b});
    ASSERT_TRUE(start);
    EXPECT_FALSE(start->from_saved);
    EXPECT_EQ(start->display, a);
    EXPECT_EQ(start->side, OverlaySide::center);
    EXPECT_EQ(start->y, 34);          // 4 points below the work area's top
    EXPECT_EQ(start->cx, 1920 - 160 - 48);  // default anchor near the top-right corner
  }
  // A narrow display keeps the label centred instead.
  start = overlay_start_position(std::nullopt, {display(0, 0, 300, 600)});
  EXPECT_EQ(start->cx, 300 - 102 - 48);
  EXPECT_FALSE(overlay_start_position(on_b, {}));
}

}  // namespace
}  // namespace molvex_app
