/*
 * Tests how map_key_code turns a key code, the controller's platform name and a host into a
 * descriptor (the code to inject plus an optional Mac key number), or into nothing for a code
 * outside its table. Table cases run through expect_cases, which checks presence first and only
 * then the code and Mac key. The host and controller names decide the Control/Command swap, and
 * normalize_platform shows which spellings count as a platform. Two further tests count the whole
 * table and check that desktop codes line up with X key names.
 */
#include "input/key_code.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/injector/xkb_key_names.hpp"
#include "tests/platform/injector/dom_key_codes.hpp"

namespace molvex_input {
namespace {

// One expectation for one lookup; a Mac key of 0 is a real key number, distinct from no Mac key.
struct Case {
  std::string code;
  std::string controller;
  std::optional<std::string> want_code;       // none: no descriptor
  std::optional<std::uint16_t> want_mac_key;  // for a descriptor
};

// ASSERT_TRUE returns from this helper, so a case that unexpectedly has no descriptor also skips
// every case after it in the list.
void expect_cases(const std::vector<Case>& cases, std::string_view host) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + " from \"" + c.controller + "\" on " + std::string(host));
    auto d = map_key_code(c.code, c.controller, host);
    if (!c.want_code) {
      EXPECT_FALSE(d.has_value());
      continue;
    }
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->code, *c.want_code);
    // The optional is compared whole, so a case with {} requires the descriptor to carry no Mac
    // key at all.
    EXPECT_EQ(d->mac_key_code, c.want_mac_key);
  }
}

// Letter codes must be "Key" plus one capital letter, and F numbers run from 1 to 24 with no
// leading zero or sign; F21 to F24 are accepted but have no Mac key.
TEST(KeyCodeTest, TableOnMacHost) {
  expect_cases(
      {
          {"KeyA", "", "KeyA", 0},
          {"KeyZ", "", "KeyZ", 6},
          {"Keya", "", std::nullopt, {}},   // small letter
          {"KeyAB", "", std::nullopt, {}},  // two letters
          {"Key1", "", std::nullopt, {}},
          {"Key", "", std::nullopt, {}},
          {"Digit0", "", "Digit0", 29},
          {"Numpad8", "", "Numpad8", 91},
          {"F1", "", "F1", 122},
          {"F20", "", "F20", 90},
          {"F21", "", "F21", std::nullopt},  // accepted, no Mac key
          {"F24", "", "F24", std::nullopt},
          {"F25", "", std::nullopt, {}},
          {"F0", "", std::nullopt, {}},
          {"F01", "", std::nullopt, {}},
          {"F+1", "", std::nullopt, {}},
          {"F", "", std::nullopt, {}},
          {"Fn", "", "Fn", 63},  // not an F number, a row of its own
          {"Insert", "", "Insert", 114},
          {"PrintScreen", "", "PrintScreen", 105},
          {"ScrollLock", "", "ScrollLock", 107},
          {"Pause", "", "Pause", 113},
          {"OSLeft", "", "OSLeft", 55},
          {"NumpadComma", "", "NumpadComma", 65},
          {"NumpadDecimal", "", "NumpadDecimal", 65},
          {"NumLock", "", "NumLock", 71},
          {"NumpadClear", "", "NumpadClear", 71},
          {"MediaPlayPause", "", "MediaPlayPause", std::nullopt},
          {"IntlRo", "", std::nullopt, {}},
          {"Lang1", "", std::nullopt, {}},
          {"keya", "", std::nullopt, {}},
          {"", "", std::nullopt, {}},
      },
      "mac");
}

// Only the exact lowercase names win, win32 and linux count as PC controllers; there Control
// becomes Meta on the same side, so ControlRight becomes MetaRight with Mac key 54.
TEST(KeyCodeTest, ControlBecomesCommandForPcControllersOnMacHost) {
  expect_cases(
      {
          {"ControlLeft", "win", "MetaLeft", 55},
          {"ControlLeft", "win32", "MetaLeft", 55},
          {"ControlLeft", "linux", "MetaLeft", 55},
          {"ControlRight", "win", "MetaRight", 54},
          {"ControlLeft", "mac", "ControlLeft", 59},
          {"ControlLeft", "darwin", "ControlLeft", 59},
          {"ControlLeft", "", "ControlLeft", 59},
          {"ControlLeft", "Win", "ControlLeft", 59},  // other letter case is another word
          {"ControlLeft", "android", "ControlLeft", 59},
          {"MetaLeft", "win", "MetaLeft", 55},  // never remapped: the Windows key acts as Command
          {"OSRight", "linux", "OSRight", 54},
      },
      "mac");
  // The default host is the table's own.
  EXPECT_EQ(map_key_code("ControlLeft", "win")->code, "MetaLeft");
}

// On a Linux host the swap runs the other way and only for mac or darwin, keeping the side:
// MetaRight from darwin becomes ControlRight with key 62.
TEST(KeyCodeTest, CommandBecomesControlForMacControllersOnLinuxHost) {
  expect_cases(
      {
          {"MetaLeft", "mac", "ControlLeft", 59},
          {"MetaRight", "darwin", "ControlRight", 62},
          {"ControlLeft", "mac", "ControlLeft", 59},
          {"MetaLeft", "win", "MetaLeft", 55},  // PC controllers keep their keys
          {"MetaLeft", "linux", "MetaLeft", 55},
          {"ControlLeft", "win", "ControlLeft", 59},
          {"MetaLeft", "", "MetaLeft", 55},
          {"MetaLeft", "Mac", "MetaLeft", 55},
      },
      "linux");
}

// Matching is exact and case-sensitive, so "Linux" is unknown just as the empty name is.
TEST(KeyCodeTest, NormalizePlatform) {
  EXPECT_EQ(normalize_platform("mac"), Platform::mac);
  EXPECT_EQ(normalize_platform("darwin"), Platform::mac);
  EXPECT_EQ(normalize_platform("win"), Platform::win);
  EXPECT_EQ(normalize_platform("win32"), Platform::win);
  EXPECT_EQ(normalize_platform("linux"), Platform::linux);
  EXPECT_EQ(normalize_platform("Linux"), Platform::unknown);
  EXPECT_EQ(normalize_platform(""), Platform::unknown);
}

// The table holds exactly 130 codes: count every code the families and rows can produce.
TEST(KeyCodeTest, TableHoldsOneHundredThirtyCodes) {
  // The candidates include codes the table rejects, such as F0, F25 and IntlRo, so the count of
  // 130 fails if a family or row accepts too much as well as too little.
  std::vector<std::string> candidates;
  for (char c = 'A'; c <= 'Z'; ++c) candidates.push_back(std::string("Key") + c);
  for (char c = '0'; c <= '9'; ++c) {
    candidates.push_back(std::string("Digit") + c);
    candidates.push_back(std::string("Numpad") + c);
  }
  for (int n = 0; n <= 30; ++n) candidates.push_back("F" + std::to_string(n));
  for (const char* code :
       {"Backquote", "Backslash", "BracketLeft", "BracketRight", "Comma", "Equal", "Minus", "Period", "Quote",
        "Semicolon", "Slash", "IntlBackslash", "ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "AltLeft",
        "AltRight", "MetaLeft", "MetaRight", "OSLeft", "OSRight", "CapsLock", "Fn", "Enter", "Tab", "Space",
        "Backspace", "Escape", "ContextMenu", "Insert", "Delete", "Home", "End", "PageUp", "PageDown", "ArrowLeft",
        "ArrowRight", "ArrowDown", "ArrowUp", "NumLock", "NumpadClear", "NumpadDecimal", "NumpadComma",
        "NumpadMultiply", "NumpadAdd", "NumpadDivide", "NumpadEnter", "NumpadSubtract", "NumpadEqual",
        "PrintScreen", "ScrollLock", "Pause", "AudioVolumeUp", "AudioVolumeDown", "AudioVolumeMute",
        "MediaPlayPause", "MediaStop", "MediaTrackNext", "MediaTrackPrevious", "IntlRo", "IntlYen", "KanaMode",
        "Convert", "NonConvert", "Help", "FnLock", "BrowserBack", "LaunchMail", "Power", "Sleep", "NumpadParenLeft"}) {
    candidates.push_back(code);
  }
  int known = 0;
  // An empty controller selects no swap, so each candidate counts at most once, under its own
  // code.
  for (const auto& code : candidates) known += map_key_code(code, "").has_value();
  EXPECT_EQ(known, 130);
}

// Every key the key table gives a desktop key code has an X key, except Fn, which X keyboards
// handle in hardware.
TEST(KeyCodeTest, EveryDesktopKeyHasAnXKey) {
  // Each code from this list must be in the key table and must also have an X key name.
  const std::vector<std::string> codes = molvex_platform::injector::testing::desktop_dom_codes();
  for (const auto& code : codes) {
    SCOPED_TRACE(code);
    ASSERT_TRUE(map_key_code(code, "").has_value());
    EXPECT_TRUE(molvex_platform::injector::xkb_key_name(code).has_value());
  }
  // Fn is the one key left without an X name.
  EXPECT_FALSE(molvex_platform::injector::xkb_key_name("Fn").has_value());
  EXPECT_EQ(molvex_platform::injector::xkb_key_name("KeyA"), "AC01");
  // MetaLeft and OSLeft give the same X key name.
  EXPECT_EQ(molvex_platform::injector::xkb_key_name("MetaLeft"), molvex_platform::injector::xkb_key_name("OSLeft"));
}

}  // namespace
}  // namespace molvex_input
