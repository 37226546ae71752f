/*
 * Drives a DesktopInjector whose poster only records, then reads back what it posted to check
 * modifier flags, event types, click counts, pointer positions, wheel values and the permission
 * notice. Each test calls the injector's key, button, move_to, scroll or check_permission and
 * inspects the recorded events in order. Time comes from a field the test sets, so the five-second
 * permission spacing is checked without waiting.
 */
#include "input/desktop_injector.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "platform/injector/testing/recording_poster.hpp"

namespace molvex_input {
namespace {

namespace inj = molvex_platform::injector;
using inj::PointerEventType;

// The injector posts into the same recording the fixture holds, so every event it sends shows up
// in recording_->events in posting order.
class DesktopInjectorTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so now_ms_ and recording_ exist before injector_ takes
  // them. The clock lambda reads now_ms_ on every call, so a test that assigns now_ms_ moves the
  // injector's time.
  DesktopInjectorTest()
      : recording_(std::make_shared<inj::PosterRecording>()),
        injector_(std::make_unique<inj::RecordingPoster>(recording_), [this] { return now_ms_; }) {}

  // Keeps only the recorded events holding alternative T, in the order they were posted, as
  // copies.
  template <class T>
  std::vector<T> posted() const {
    std::vector<T> out;
    for (const auto& e : recording_->events) {
      if (const T* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }
  // Calls back() on the filtered list, so at least one pointer event must have been posted before
  // this is used.
  inj::PointerEvent last_pointer() const { return posted<inj::PointerEvent>().back(); }

  // The map result is dereferenced unchecked, so every code a test passes must be one the map
  // accepts for "mac".
  static KeyDescriptor key(std::string code) { return *map_key_code(code, "", "mac"); }

  // Starts at 1 and changes only when a test assigns it.
  std::uint64_t now_ms_ = 1;
  std::shared_ptr<inj::PosterRecording> recording_;
  DesktopInjector injector_;
};

// Each step is checked against the flags expected after it, so one wrong step fails at that step.
// MetaLeft sets the Command flag and OSRight's release clears it, and left and right variants
// share one flag.
TEST_F(DesktopInjectorTest, ModifierFlagsFollowTheKeysPressed) {
  struct Step {
    std::string code;
    bool down;
    std::uint64_t flags_after;
  };
  const std::uint64_t shift = inj::kFlagShift, caps = inj::kFlagAlphaShift;
  const std::vector<Step> steps = {
      {"ShiftLeft", true, shift},
      {"ShiftRight", false, 0},  // left and right share one flag
      {"MetaLeft", true, inj::kFlagCommand},
      {"AltRight", true, inj::kFlagCommand | inj::kFlagAlternate},
      {"ControlLeft", true, inj::kFlagCommand | inj::kFlagAlternate | inj::kFlagControl},
      {"Fn", true, inj::kFlagCommand | inj::kFlagAlternate | inj::kFlagControl | inj::kFlagSecondaryFn},
      {"OSRight", false, inj::kFlagAlternate | inj::kFlagControl | inj::kFlagSecondaryFn},
      {"AltLeft", false, inj::kFlagControl | inj::kFlagSecondaryFn},
      {"ControlRight", false, inj::kFlagSecondaryFn},
      {"Fn", false, 0},
      {"KeyA", true, 0},  // ordinary keys leave the flags alone
      {"CapsLock", true, caps},
      {"CapsLock", false, caps},  // untouched on release
      {"CapsLock", true, 0},      // toggled on each press
      {"CapsLock", false, 0},
      {"CapsLock", true, caps},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.code + (step.down ? " down" : " up"));
    // The flags are asserted on the key's own posted event too, so they must be updated before
    // that event is sent.
    injector_.key(key(step.code), step.down);
    ASSERT_EQ(injector_.modifier_flags(), step.flags_after);
    // The key's own event already carries the updated flags.
    auto posted_key = posted<inj::KeyEvent>().back();
    EXPECT_EQ(posted_key.flags, step.flags_after);
    EXPECT_EQ(posted_key.down, step.down);
    EXPECT_EQ(posted_key.code, step.code);
  }
  // Caps Lock pressed once stays on for every later event, pointer and wheel too.
  injector_.move_to(1, 1);
  EXPECT_EQ(last_pointer().flags, caps);
  injector_.scroll(0, 10);
  EXPECT_EQ(posted<inj::ScrollEvent>().back().flags, caps);
}

TEST_F(DesktopInjectorTest, ClickWhileShiftHeldCarriesShift) {
  injector_.key(key("ShiftLeft"), true);
  injector_.button(0, true, 1);
  EXPECT_EQ(last_pointer().flags, inj::kFlagShift);
  injector_.key(key("ShiftRight"), false);
  injector_.button(0, false, 1);
  EXPECT_EQ(last_pointer().flags, 0u);
}

TEST_F(DesktopInjectorTest, KeyWithoutMacKeyPostsNothing) {
  injector_.key(key("ShiftLeft"), true);
  std::size_t before = recording_->events.size();
  // Neither key maps to a Mac key: nothing is posted and the held Shift flag stays as it was.
  injector_.key(key("F21"), true);
  injector_.key(key("MediaStop"), false);
  EXPECT_EQ(recording_->events.size(), before);
  EXPECT_EQ(injector_.modifier_flags(), inj::kFlagShift);
}

TEST_F(DesktopInjectorTest, ClickCounts) {
  struct Call {
    std::uint8_t button;
    bool down;
    std::uint8_t clicks;
    PointerEventType type;
    std::int64_t click_state;
  };
  // The press count is clamped to the range 1 to 3, and a release reports its press's count. A
  // release with no press before it reports 1.
  const std::vector<Call> calls = {
      {0, true, 0, PointerEventType::left_mouse_down, 1},  // 0 counts as 1
      {0, false, 0, PointerEventType::left_mouse_up, 1},
      {0, true, 5, PointerEventType::left_mouse_down, 3},  // limited to 3
      {0, false, 1, PointerEventType::left_mouse_up, 3},   // a release repeats its press's count
      {2, false, 3, PointerEventType::right_mouse_up, 1},  // release without press
      // double click: press(1), release(1), press(2), release(2)
      {2, true, 1, PointerEventType::right_mouse_down, 1},
      {2, false, 1, PointerEventType::right_mouse_up, 1},
      {2, true, 2, PointerEventType::right_mouse_down, 2},
      {2, false, 1, PointerEventType::right_mouse_up, 2},
      {1, true, 3, PointerEventType::other_mouse_down, 3},
      {1, false, 1, PointerEventType::other_mouse_up, 3},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(::testing::Message() << int(c.button) << (c.down ? " down " : " up ") << int(c.clicks));
    injector_.button(c.button, c.down, c.clicks);
    auto e = last_pointer();
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(e.click_state, c.click_state);
    // Only the middle button (index 1) carries a button number, and that number is 2.
    EXPECT_EQ(e.button_number, c.button == 1 ? std::optional<std::int64_t>(2) : std::nullopt);
    EXPECT_EQ(e.button, c.button == 0 ? inj::PointerButton::left
                        : c.button == 2 ? inj::PointerButton::right
                                        : inj::PointerButton::center);
  }
}

TEST_F(DesktopInjectorTest, MovesBecomeDragsWhileAButtonIsHeld) {
  injector_.move_to(5, 6);
  EXPECT_EQ(last_pointer().type, PointerEventType::mouse_moved);
  EXPECT_EQ(last_pointer().position, (inj::Point{5, 6}));
  injector_.button(1, true, 1);
  // With several buttons held, the most recently pressed one decides the drag type: center, then
  // right, then left.
  injector_.move_to(7, 8);
  EXPECT_EQ(last_pointer().type, PointerEventType::other_mouse_dragged);
  EXPECT_EQ(last_pointer().button, inj::PointerButton::center);
  injector_.button(2, true, 1);
  injector_.move_to(9, 9);
  EXPECT_EQ(last_pointer().type, PointerEventType::right_mouse_dragged);
  injector_.button(0, true, 1);
  injector_.move_to(9, 10);
  EXPECT_EQ(last_pointer().type, PointerEventType::left_mouse_dragged);
  // Buttons are placed where the last move went.
  injector_.button(0, false, 1);
  EXPECT_EQ(last_pointer().position, (inj::Point{9, 10}));
}

// With no move yet, the first button event reads the pointer position from the poster once. Later
// events keep that position even after the poster's pointer changes.
TEST_F(DesktopInjectorTest, FirstClickGoesWhereThePointerIs) {
  recording_->pointer = inj::Point{321, 654};
  injector_.button(0, true, 1);
  EXPECT_EQ(last_pointer().position, (inj::Point{321, 654}));
  recording_->pointer = inj::Point{1, 1};  // read once, then kept
  injector_.button(0, false, 1);
  EXPECT_EQ(last_pointer().position, (inj::Point{321, 654}));
}

TEST_F(DesktopInjectorTest, FirstClickWithoutReadablePointerGoesToOrigin) {
  injector_.button(2, true, 1);
  EXPECT_EQ(last_pointer().position, (inj::Point{0, 0}));
}

// The arguments are swapped and negated: scroll(1, -120) posts {120, -1, 0}. For scroll(kMin,
// kMax), the first field is -kMax, and the second would be -kMin, which does not fit in int32 and
// is clamped to kMax.
TEST_F(DesktopInjectorTest, ScrollNegatesIntoWheelAxes) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  injector_.scroll(1, -120);
  injector_.scroll(kMin, kMax);
  auto scrolls = posted<inj::ScrollEvent>();
  ASSERT_EQ(scrolls.size(), 2u);
  EXPECT_EQ(scrolls[0], (inj::ScrollEvent{120, -1, 0}));
  EXPECT_EQ(scrolls[1], (inj::ScrollEvent{-kMax, kMax, 0}));  // -(-2^31) saturates
}

TEST_F(DesktopInjectorTest, PermissionIsAskedAtMostEveryFiveSeconds) {
  recording_->trusted = false;
  struct Check {
    std::uint64_t at_ms;
    int checks_after;
    bool notice;
  };
  const std::uint64_t t0 = 1000;
  // The trust check runs at most once per 5000 ms. At t0 + 3000 and t0 + 4900 no check is made. At
  // t0 + 5200 a second check runs and gives a notice. At t0 + 5300 the last check is only 100 ms
  // old.
  const std::vector<Check> checks = {
      {t0, 1, true},
      {t0 + 3000, 1, false},
      {t0 + 4900, 1, false},  // 4 whole seconds
      {t0 + 5200, 2, true},
      {t0 + 5300, 2, false},
  };
  for (const Check& c : checks) {
    SCOPED_TRACE(c.at_ms);
    now_ms_ = c.at_ms;
    auto text = injector_.check_permission();
    EXPECT_EQ(recording_->trust_checks, c.checks_after);
    EXPECT_EQ(text.has_value(), c.notice);
    if (text) {
      EXPECT_EQ(*text, "被控端未授予「辅助功能」权限，无法控制鼠标键盘");
    }
  }
  recording_->trusted = true;
  // At t0 + 10300 the last check is 5100 ms old, so a third check runs. The poster now reports
  // trust, so no notice is returned.
  now_ms_ = t0 + 10300;
  EXPECT_FALSE(injector_.check_permission().has_value());
  EXPECT_EQ(recording_->trust_checks, 3);
}

}  // namespace
}  // namespace molvex_input
