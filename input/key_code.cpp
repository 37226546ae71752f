#include "input/key_code.hpp"

#include <array>
#include <charconv>
#include <utility>

namespace molvex_input {
namespace {

using MacKey = std::optional<std::uint16_t>;

// kVK_ANSI_A .. kVK_ANSI_Z
constexpr std::array<std::uint16_t, 26> kLetterKeys = {0,  11, 8,  2,  14, 3,  5,  4,  34, 38, 40, 37, 46,
                                                       45, 31, 35, 12, 15, 1,  17, 32, 9,  13, 7,  16, 6};
// kVK_ANSI_0 .. kVK_ANSI_9
constexpr std::array<std::uint16_t, 10> kDigitKeys = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
// kVK_ANSI_Keypad0 .. kVK_ANSI_Keypad9
constexpr std::array<std::uint16_t, 10> kNumpadKeys = {82, 83, 84, 85, 86, 87, 88, 89, 91, 92};
// kVK_F1 .. kVK_F20; F21 to F24 exist in browsers but not on a Mac keyboard
constexpr std::array<std::uint16_t, 20> kFunctionKeys = {122, 120, 99,  118, 96,  97,  98,  100, 101, 109,
                                                         103, 111, 105, 107, 113, 106, 64,  79,  80,  90};

struct Row {
  std::string_view code;
  MacKey key;
};

constexpr Row kRows[] = {
    // punctuation
    {"Backquote", 50}, {"Backslash", 42}, {"BracketLeft", 33}, {"BracketRight", 30}, {"Comma", 43},
    {"Equal", 24}, {"Minus", 27}, {"Period", 47}, {"Quote", 39}, {"Semicolon", 41}, {"Slash", 44},
    {"IntlBackslash", 10},
    // modifiers
    {"ShiftLeft", 56}, {"ShiftRight", 60}, {"ControlLeft", 59}, {"ControlRight", 62}, {"AltLeft", 58},
    {"AltRight", 61}, {"MetaLeft", 55}, {"OSLeft", 55}, {"MetaRight", 54}, {"OSRight", 54},
    {"CapsLock", 57}, {"Fn", 63},
    // whitespace and editing
    {"Enter", 36}, {"Tab", 48}, {"Space", 49}, {"Backspace", 51}, {"Escape", 53}, {"ContextMenu", 110},
    // navigation ("Insert" sits where a Mac keyboard has Help)
    {"Insert", 114}, {"Delete", 117}, {"Home", 115}, {"End", 119}, {"PageUp", 116}, {"PageDown", 121},
    {"ArrowLeft", 123}, {"ArrowRight", 124}, {"ArrowDown", 125}, {"ArrowUp", 126},
    // keypad
    {"NumLock", 71}, {"NumpadClear", 71}, {"NumpadDecimal", 65}, {"NumpadComma", 65},
    {"NumpadMultiply", 67}, {"NumpadAdd", 69}, {"NumpadDivide", 75}, {"NumpadEnter", 76},
    {"NumpadSubtract", 78}, {"NumpadEqual", 81},
    // PC keys without a Mac counterpart go on the extra function keys F13 to F15
    {"PrintScreen", 105}, {"ScrollLock", 107}, {"Pause", 113},
    // volume
    {"AudioVolumeUp", 72}, {"AudioVolumeDown", 73}, {"AudioVolumeMute", 74},
    // accepted, but no Mac key to post
    {"MediaPlayPause", std::nullopt}, {"MediaStop", std::nullopt}, {"MediaTrackNext", std::nullopt},
    {"MediaTrackPrevious", std::nullopt},
};

// The key of a code, or nothing when the code is not in the table; the inner optional is the Mac key.
std::optional<MacKey> lookup(std::string_view code) {
  auto suffix_of = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (code.size() > prefix.size() && code.starts_with(prefix)) return code.substr(prefix.size());
    return std::nullopt;
  };
  if (auto s = suffix_of("Key"); s && s->size() == 1 && (*s)[0] >= 'A' && (*s)[0] <= 'Z') {
    return MacKey(kLetterKeys[(*s)[0] - 'A']);
  }
  if (auto s = suffix_of("Digit"); s && s->size() == 1 && (*s)[0] >= '0' && (*s)[0] <= '9') {
    return MacKey(kDigitKeys[(*s)[0] - '0']);
  }
  if (auto s = suffix_of("Numpad"); s && s->size() == 1 && (*s)[0] >= '0' && (*s)[0] <= '9') {
    return MacKey(kNumpadKeys[(*s)[0] - '0']);
  }
  if (auto s = suffix_of("F"); s && s->size() <= 2 && (*s)[0] >= '1' && (*s)[0] <= '9') {
    // Plain decimal only: the first digit is 1-9, so no sign and no leading zero get through.
    unsigned n = 0;
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), n);
    if (ec == std::errc() && end == s->data() + s->size() && n >= 1 && n <= 24) {
      return n <= 20 ? MacKey(kFunctionKeys[n - 1]) : MacKey();
    }
  }
  for (const Row& row : kRows) {
    if (row.code == code) return row.key;
  }
  return std::nullopt;
}

}  // namespace

Platform normalize_platform(std::string_view text) {
  if (text == "mac" || text == "darwin") return Platform::mac;
  if (text == "win" || text == "win32") return Platform::win;
  if (text == "linux") return Platform::linux;
  return Platform::unknown;
}

std::string remap_for_host(std::string_view code, std::string_view controller_platform,
                           std::string_view host_platform) {
  Platform controller = normalize_platform(controller_platform);
  switch (normalize_platform(host_platform)) {
    case Platform::mac:
      // A PC's Ctrl+C is Command+C here. Meta/OS keys stay: a Windows key also acts as Command.
      if (controller == Platform::win || controller == Platform::linux) {
        if (code == "ControlLeft") return "MetaLeft";
        if (code == "ControlRight") return "MetaRight";
      }
      break;
    case Platform::linux:
    case Platform::win:
      // The mirror: a Mac's Command+C is Ctrl+C on a PC host. PC controllers keep their keys.
      if (controller == Platform::mac) {
        if (code == "MetaLeft") return "ControlLeft";
        if (code == "MetaRight") return "ControlRight";
      }
      break;
    case Platform::unknown:
      break;
  }
  return std::string(code);
}

std::optional<KeyDescriptor> map_key_code(std::string_view code, std::string_view controller_platform,
                                          std::string_view host_platform) {
  std::string remapped = remap_for_host(code, controller_platform, host_platform);
  auto key = lookup(remapped);
  if (!key) return std::nullopt;
  return KeyDescriptor{std::move(remapped), *key};
}

}  // namespace molvex_input
