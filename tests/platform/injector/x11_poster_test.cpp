// The XTest poster against a real X server (Xvfb, started by the test's wrapper), observed through
// a test window on a second connection.
#include "platform/injector/event_poster.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <filesystem>
#include <stdlib.h>
#include <thread>

#include "platform/injector/held_input_record.hpp"
#include "platform/injector/impl/x_server_instance.hpp"
#include "platform/injector/testing/x11_event_logger.hpp"
#include "tests/platform/injector/dom_key_codes.hpp"

namespace molvex_platform::injector {
namespace {

using Kind = LoggedEvent::Kind;
using namespace std::chrono_literals;

constexpr auto kWait = 5s;

std::size_t count(const std::vector<LoggedEvent>& events, Kind kind, unsigned int detail = 0) {
  return std::count_if(events.begin(), events.end(), [&](const LoggedEvent& e) {
    return e.kind == kind && (detail == 0 || e.detail == detail);
  });
}

class X11PosterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = X11EventLogger::open();
    ASSERT_TRUE(logger_) << "no X display";
    poster_ = open_event_poster();
    ASSERT_TRUE(poster_->process_trusted());
    logger_->clear();
  }

  std::vector<LoggedEvent> wait_count(Kind kind, std::size_t n, unsigned int detail = 0) {
    return logger_->wait_for([&](const auto& events) { return count(events, kind, detail) >= n; }, kWait);
  }

  PointerEvent pointer_event(PointerEventType type, double x, double y) {
    PointerEvent e;
    e.type = type;
    e.position = {x, y};
    return e;
  }

  std::unique_ptr<X11EventLogger> logger_;
  std::unique_ptr<EventPoster> poster_;
};

TEST_F(X11PosterTest, MovesThePointer) {
  poster_->post_pointer(pointer_event(PointerEventType::mouse_moved, 300.4, 200.6));
  auto events = wait_count(Kind::motion, 1);
  ASSERT_EQ(count(events, Kind::motion), 1u);
  EXPECT_EQ(events.back().x, 300);
  EXPECT_EQ(events.back().y, 201);
  EXPECT_EQ(logger_->pointer(), std::make_pair(300, 201));
  auto location = poster_->pointer_location();
  ASSERT_TRUE(location);
  EXPECT_EQ(*location, (Point{300, 201}));
}

TEST_F(X11PosterTest, ClicksAtTheEventPosition) {
  struct Case {
    PointerEventType down, up;
    unsigned int x_button;
  };
  const Case cases[] = {
      {PointerEventType::left_mouse_down, PointerEventType::left_mouse_up, 1},
      {PointerEventType::other_mouse_down, PointerEventType::other_mouse_up, 2},
      {PointerEventType::right_mouse_down, PointerEventType::right_mouse_up, 3},
  };
  int x = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x_button);
    logger_->clear();
    poster_->post_pointer(pointer_event(c.down, x, 150));
    auto pressed = wait_count(Kind::button_press, 1, c.x_button);
    ASSERT_EQ(count(pressed, Kind::button_press, c.x_button), 1u);
    poster_->post_pointer(pointer_event(c.up, x, 150));
    auto events = wait_count(Kind::button_release, 1, c.x_button);
    ASSERT_EQ(count(events, Kind::button_release, c.x_button), 1u);
    auto press = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.kind == Kind::button_press; });
    EXPECT_EQ(press->x, x);
    EXPECT_EQ(press->y, 150);
    x += 50;
  }
}

TEST_F(X11PosterTest, DragHoldsTheButton) {
  poster_->post_pointer(pointer_event(PointerEventType::left_mouse_down, 10, 10));
  poster_->post_pointer(pointer_event(PointerEventType::left_mouse_dragged, 40, 60));
  auto events = logger_->wait_for(
      [](const auto& ev) { return !ev.empty() && ev.back().kind == Kind::motion && ev.back().x == 40; }, kWait);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().state & kXButton1Mask);
  poster_->post_pointer(pointer_event(PointerEventType::left_mouse_up, 40, 60));
  wait_count(Kind::button_release, 1, 1);
  EXPECT_FALSE(logger_->pointer_state() & kXButton1Mask);
}

TEST_F(X11PosterTest, WheelPixelsBecomeButtonClicks) {
  struct Case {
    std::int32_t wheel1, wheel2;
    unsigned int button;  // expected X button; 0 for none
    std::size_t clicks;
  };
  // One accumulator per axis across the cases, 48 px a click; positive wheel1 is up (4), positive
  // wheel2 is left (6).
  const Case cases[] = {
      {96, 0, 4, 2},
      {20, 0, 0, 0},
      {30, 0, 4, 1},   // 50 px with the 20 kept
      {-48, 0, 5, 1},  // reversal drops the 2 px left over
      {0, -48, 7, 1},
      {0, 100, 6, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.wheel1 << "," << c.wheel2);
    logger_->clear();
    poster_->post_scroll(ScrollEvent{c.wheel1, c.wheel2, 0});
    // A marker click after the wheel tells when the server has delivered everything before it.
    poster_->post_pointer(pointer_event(PointerEventType::right_mouse_down, 500, 500));
    poster_->post_pointer(pointer_event(PointerEventType::right_mouse_up, 500, 500));
    auto events = wait_count(Kind::button_release, 1, 3);
    for (unsigned int b = 4; b <= 7; ++b) {
      EXPECT_EQ(count(events, Kind::button_press, b), b == c.button ? c.clicks : 0u) << "button " << b;
      EXPECT_EQ(count(events, Kind::button_release, b), b == c.button ? c.clicks : 0u) << "button " << b;
    }
  }
}

TEST_F(X11PosterTest, KeysGoThroughXkbNames) {
  poster_->post_key(KeyEvent{"KeyA", 0, true, 0});
  poster_->post_key(KeyEvent{"KeyA", 0, false, 0});
  poster_->post_key(KeyEvent{"ShiftLeft", 56, true, kFlagShift});
  poster_->post_key(KeyEvent{"KeyA", 0, true, kFlagShift});
  poster_->post_key(KeyEvent{"KeyA", 0, false, kFlagShift});
  poster_->post_key(KeyEvent{"ShiftLeft", 56, false, 0});
  poster_->post_key(KeyEvent{"Fn", 63, true, 0});  // no X key: nothing
  poster_->post_key(KeyEvent{"NoSuchKey", 0, true, 0});
  poster_->post_key(KeyEvent{"Digit1", 18, true, 0});
  poster_->post_key(KeyEvent{"Digit1", 18, false, 0});
  auto events = wait_count(Kind::key_release, 4);
  std::vector<unsigned long> pressed;
  for (const auto& e : events) {
    if (e.kind == Kind::key_press) pressed.push_back(e.keysym);
  }
  EXPECT_EQ(pressed, (std::vector<unsigned long>{'a', 0xffe1 /* Shift_L */, 'A', '1'}));
  auto shifted = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.keysym == 'A'; });
  ASSERT_NE(shifted, events.end());
  EXPECT_TRUE(shifted->state & kXShiftMask);
  EXPECT_TRUE(logger_->keys_down().empty());
}

bool server_auto_repeat() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XKeyboardState state{};
  XGetKeyboardControl(display, &state);
  XCloseDisplay(display);
  return state.global_auto_repeat == AutoRepeatModeOn;
}

// A key held past the server's repeat delay (a late release on the network) is pressed once: the
// viewer repeats keys itself, so a key the server would repeat is released right after its press.
// The user's auto-repeat setting is never touched (a host that dies cannot leave it off); keys
// that do not repeat, such as Shift, stay held until their release.
TEST_F(X11PosterTest, HeldKeyIsNotRepeatedByTheServer) {
  ASSERT_TRUE(server_auto_repeat());
  poster_->post_key(KeyEvent{"ShiftLeft", 56, true, 0});
  poster_->post_key(KeyEvent{"KeyB", 11, true, 0});
  EXPECT_TRUE(server_auto_repeat());
  std::this_thread::sleep_for(1200ms);  // Xvfb's repeat delay is 660 ms
  EXPECT_EQ(logger_->keys_down().size(), 1u);  // Shift only
  poster_->post_key(KeyEvent{"KeyB", 11, false, 0});
  poster_->post_key(KeyEvent{"ShiftLeft", 56, false, 0});
  auto events = wait_count(Kind::key_release, 2);
  EXPECT_EQ(count(events, Kind::key_press), 2u);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].keysym, static_cast<unsigned long>('B'));
  EXPECT_EQ(events[2].keysym, static_cast<unsigned long>('B'));  // its release, before Shift's
  EXPECT_EQ(events[2].kind, Kind::key_release);
  EXPECT_TRUE(logger_->keys_down().empty());
  EXPECT_TRUE(server_auto_repeat());
  poster_.reset();
  EXPECT_TRUE(server_auto_repeat());
}

// A poster dropped while it holds a modifier and a button (its worker failed to release them)
// lifts both itself, so its release guard has nothing left to do.
TEST_F(X11PosterTest, ReleasesWhatItHoldsWhenDestroyed) {
  poster_->post_key(KeyEvent{"ControlLeft", 59, true, 0});
  poster_->post_pointer(pointer_event(PointerEventType::right_mouse_down, 40, 40));
  wait_count(Kind::button_press, 1, 3);
  ASSERT_EQ(logger_->keys_down().size(), 1u);
  ASSERT_TRUE(logger_->pointer_state() & (kXButton1Mask << 2));
  poster_.reset();
  auto events = wait_count(Kind::button_release, 1, 3);
  EXPECT_EQ(count(events, Kind::key_release), 1u);
  EXPECT_TRUE(logger_->keys_down().empty());
  EXPECT_FALSE(logger_->pointer_state() & (kXButton1Mask << 2));
}

// A key the user holds when the program starts (here pressed by another XTest client before the
// start, the way a keyboard's press reaches the server as far as our start can tell) stays held:
// with nothing recorded by a dead host, the start touches nothing.
TEST_F(X11PosterTest, StartLeavesKeysItDidNotPressAlone) {
  Display* user = XOpenDisplay(nullptr);
  ASSERT_TRUE(user);
  const unsigned int ctrl = XKeysymToKeycode(user, XK_Control_L);
  XTestFakeKeyEvent(user, ctrl, True, CurrentTime);
  XSync(user, False);
  wait_count(Kind::key_press, 1, ctrl);
  ASSERT_EQ(logger_->keys_down().size(), 1u);
  EXPECT_EQ(release_input_left_held(), 0u);
  XSync(user, False);
  logger_->wait_for([](const auto&) { return false; }, 300ms);  // a release would have arrived by now
  EXPECT_EQ(logger_->keys_down().size(), 1u) << "the start lifted a key the user holds";
  XTestFakeKeyEvent(user, ctrl, False, CurrentTime);
  XCloseDisplay(user);
  wait_count(Kind::key_release, 1, ctrl);
}

// What a dead host's guard recorded (pressed on an XTest connection that is gone) goes up at the
// next start, and only that: the user's Ctrl, held meanwhile, stays; a record of another display,
// of an earlier server of this display, or naming no server, and a recorded key no longer held
// change nothing; the records go.
TEST_F(X11PosterTest, StartReleasesOnlyWhatADeadHostRecorded) {
  char folder_template[] = "/tmp/molvex-held-XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder_template));
  const std::filesystem::path folder = folder_template;
  Display* dead_host = XOpenDisplay(nullptr);
  ASSERT_TRUE(dead_host);
  const unsigned int ctrl = XKeysymToKeycode(dead_host, XK_Control_L);
  const unsigned int shift = XKeysymToKeycode(dead_host, XK_Shift_L);
  const unsigned int alt = XKeysymToKeycode(dead_host, XK_Alt_L);
  XTestFakeKeyEvent(dead_host, shift, True, CurrentTime);
  XTestFakeButtonEvent(dead_host, 1, True, CurrentTime);
  const std::optional<std::string> server = x_server_instance(dead_host);
  ASSERT_TRUE(server);
  EXPECT_EQ(x_server_instance(dead_host), server);  // given once, then read
  HeldInputRecord record{DisplayString(dead_host), *server, {}};
  record.held.keys.set(shift);
  record.held.keys.set(alt);  // released by the host before it died
  record.held.buttons = 1;
  ASSERT_TRUE(write_held_input_record(held_input_record_path(folder, 4242), record));
  HeldInputRecord elsewhere{":4321", *server, {}};
  elsewhere.held.keys.set(ctrl);
  ASSERT_TRUE(write_held_input_record(held_input_record_path(folder, 4343), elsewhere));
  for (const std::string& other : {std::string(32, 'a'), std::string()}) {
    HeldInputRecord earlier{DisplayString(dead_host), other, {}};
    earlier.held.keys.set(ctrl);
    ASSERT_TRUE(write_held_input_record(held_input_record_path(folder, other.empty() ? 4444 : 4545), earlier));
  }
  XCloseDisplay(dead_host);
  Display* user = XOpenDisplay(nullptr);
  ASSERT_TRUE(user);
  XTestFakeKeyEvent(user, ctrl, True, CurrentTime);
  XSync(user, False);
  wait_count(Kind::key_press, 1, ctrl);
  ASSERT_EQ(logger_->keys_down().size(), 2u);

  EXPECT_EQ(release_input_left_held(folder), 2u);
  wait_count(Kind::button_release, 1, 1);
  EXPECT_EQ(logger_->keys_down(), std::vector<unsigned int>{ctrl});
  EXPECT_FALSE(logger_->pointer_state() & kXButton1Mask);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  EXPECT_EQ(release_input_left_held(folder), 0u);
  XTestFakeKeyEvent(user, ctrl, False, CurrentTime);
  XCloseDisplay(user);
  wait_count(Kind::key_release, 2, 0);
  std::filesystem::remove_all(folder);
}

// Every DOM code with an XKB name finds its key on the server's keymap (evdev names, as Xvfb and
// desktop servers use). Codes naming the same key share a keycode.
TEST_F(X11PosterTest, EveryNamedKeyReachesTheServer) {
  std::vector<std::string> codes = molvex_platform::injector::testing::desktop_dom_codes();
  for (const char* code :
       {"MediaPlayPause", "MediaStop",
        "MediaTrackNext", "MediaTrackPrevious",
        // pressed twice in all: Caps Lock and Num Lock toggle, and later tests want them off
        "CapsLock", "NumLock"}) {
    codes.push_back(code);
  }
  for (const auto& code : codes) {
    poster_->post_key(KeyEvent{code, 0, true, 0});
    poster_->post_key(KeyEvent{code, 0, false, 0});
  }
  auto events = wait_count(Kind::key_release, codes.size());
  std::vector<unsigned int> pressed;
  for (const auto& e : events) {
    if (e.kind == Kind::key_press) pressed.push_back(e.detail);
  }
  ASSERT_EQ(pressed.size(), codes.size());
  auto keycode_of = [&](std::string_view code) {
    return pressed[std::find(codes.begin(), codes.end(), code) - codes.begin()];
  };
  EXPECT_EQ(keycode_of("MetaLeft"), keycode_of("OSLeft"));
  EXPECT_EQ(keycode_of("NumpadComma"), keycode_of("NumpadDecimal"));
  EXPECT_NE(keycode_of("ShiftLeft"), keycode_of("ShiftRight"));
  std::sort(pressed.begin(), pressed.end());
  // 4 shared pairs plus the second Caps Lock and Num Lock presses.
  EXPECT_EQ(std::unique(pressed.begin(), pressed.end()) - pressed.begin(), static_cast<long>(codes.size()) - 6);
  EXPECT_TRUE(logger_->keys_down().empty());
}

TEST_F(X11PosterTest, TypesCharacterWithoutKeyThroughSpareKeycode) {
  const auto mapping_before = logger_->keyboard_mapping();
  const unsigned long kZhong = 0x1004e2d;  // 中
  ASSERT_EQ(std::count(mapping_before.begin(), mapping_before.end(), kZhong), 0) << "layout already has 中";

  ASSERT_TRUE(poster_->type_character(U'中'));
  auto events = wait_count(Kind::key_release, 1);
  ASSERT_EQ(count(events, Kind::key_press), 1u);
  const LoggedEvent press = events.front();
  EXPECT_EQ(press.keysym, kZhong);
  // The key used had no symbols before.
  for (unsigned long sym : logger_->keysyms_of(press.detail)) {
    if (sym != kZhong) {
      EXPECT_EQ(sym, 0u);
    }
  }

  // Typing again reuses the mapped spare; a different character takes another.
  logger_->clear();
  ASSERT_TRUE(poster_->type_character(U'中'));
  ASSERT_TRUE(poster_->type_character(U'文'));
  events = wait_count(Kind::key_release, 2);
  ASSERT_EQ(count(events, Kind::key_press), 2u);
  EXPECT_EQ(events[0].detail, press.detail);
  EXPECT_EQ(events[0].keysym, kZhong);
  EXPECT_NE(events[2].detail, press.detail);
  EXPECT_EQ(events[2].keysym, 0x1006587u);  // 文

  // The mapping stays while a client may still translate the press, then the next event restores it.
  EXPECT_NE(logger_->keyboard_mapping(), mapping_before);
  std::this_thread::sleep_for(150ms);
  poster_->post_pointer(pointer_event(PointerEventType::mouse_moved, 5, 5));
  EXPECT_EQ(logger_->keyboard_mapping(), mapping_before);

  // Closing the poster restores at once.
  ASSERT_TRUE(poster_->type_character(U'é'));
  ASSERT_TRUE(poster_->type_character(U'😀'));
  poster_.reset();
  EXPECT_EQ(logger_->keyboard_mapping(), mapping_before);
}

TEST_F(X11PosterTest, RefusesControlCharacters) {
  EXPECT_FALSE(poster_->type_character(U'\n'));
  EXPECT_FALSE(poster_->type_character(U'\x7f'));
  EXPECT_FALSE(poster_->type_character(static_cast<char32_t>(0xd800)));
  EXPECT_FALSE(poster_->type_character(static_cast<char32_t>(0x110000)));
}

}  // namespace
}  // namespace molvex_platform::injector
