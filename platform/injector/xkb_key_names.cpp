/*
 * Maps a DOM physical key code to the name that the X server's XKB keymap uses for that key
 * position, by a linear search of one constant table. Each DOM code appears in the table once, so
 * the order of the entries never changes a result. Several codes share one XKB name, so the
 * mapping cannot be run backwards. The returned view points into the table's string literals and
 * stays valid for the whole program.
 */
#include "platform/injector/xkb_key_names.hpp"

#include <array>
#include <utility>

namespace molvex_platform::injector {
namespace {

// Pairs of DOM code and XKB key name. Aliased codes such as MetaLeft and OSLeft, or NumpadDecimal
// and NumpadComma, give the same key, so either spelling a viewer sends presses it.
constexpr std::pair<std::string_view, std::string_view> kNames[] = {
    {"KeyA", "AC01"}, {"KeyB", "AB05"}, {"KeyC", "AB03"}, {"KeyD", "AC03"}, {"KeyE", "AD03"},
    {"KeyF", "AC04"}, {"KeyG", "AC05"}, {"KeyH", "AC06"}, {"KeyI", "AD08"}, {"KeyJ", "AC07"},
    {"KeyK", "AC08"}, {"KeyL", "AC09"}, {"KeyM", "AB07"}, {"KeyN", "AB06"}, {"KeyO", "AD09"},
    {"KeyP", "AD10"}, {"KeyQ", "AD01"}, {"KeyR", "AD04"}, {"KeyS", "AC02"}, {"KeyT", "AD05"},
    {"KeyU", "AD07"}, {"KeyV", "AB04"}, {"KeyW", "AD02"}, {"KeyX", "AB02"}, {"KeyY", "AD06"},
    {"KeyZ", "AB01"},
    {"Digit1", "AE01"}, {"Digit2", "AE02"}, {"Digit3", "AE03"}, {"Digit4", "AE04"}, {"Digit5", "AE05"},
    {"Digit6", "AE06"}, {"Digit7", "AE07"}, {"Digit8", "AE08"}, {"Digit9", "AE09"}, {"Digit0", "AE10"},
    {"Numpad0", "KP0"}, {"Numpad1", "KP1"}, {"Numpad2", "KP2"}, {"Numpad3", "KP3"}, {"Numpad4", "KP4"},
    {"Numpad5", "KP5"}, {"Numpad6", "KP6"}, {"Numpad7", "KP7"}, {"Numpad8", "KP8"}, {"Numpad9", "KP9"},
    {"F1", "FK01"}, {"F2", "FK02"}, {"F3", "FK03"}, {"F4", "FK04"}, {"F5", "FK05"}, {"F6", "FK06"},
    {"F7", "FK07"}, {"F8", "FK08"}, {"F9", "FK09"}, {"F10", "FK10"}, {"F11", "FK11"}, {"F12", "FK12"},
    {"F13", "FK13"}, {"F14", "FK14"}, {"F15", "FK15"}, {"F16", "FK16"}, {"F17", "FK17"}, {"F18", "FK18"},
    {"F19", "FK19"}, {"F20", "FK20"}, {"F21", "FK21"}, {"F22", "FK22"}, {"F23", "FK23"}, {"F24", "FK24"},
    {"Backquote", "TLDE"}, {"Backslash", "BKSL"}, {"BracketLeft", "AD11"}, {"BracketRight", "AD12"},
    {"Comma", "AB08"}, {"Equal", "AE12"}, {"Minus", "AE11"}, {"Period", "AB09"}, {"Quote", "AC11"},
    {"Semicolon", "AC10"}, {"Slash", "AB10"}, {"IntlBackslash", "LSGT"},
    {"ShiftLeft", "LFSH"}, {"ShiftRight", "RTSH"}, {"ControlLeft", "LCTL"}, {"ControlRight", "RCTL"},
    {"AltLeft", "LALT"}, {"AltRight", "RALT"}, {"MetaLeft", "LWIN"}, {"OSLeft", "LWIN"},
    {"MetaRight", "RWIN"}, {"OSRight", "RWIN"}, {"CapsLock", "CAPS"},
    {"Enter", "RTRN"}, {"Tab", "TAB"}, {"Space", "SPCE"}, {"Backspace", "BKSP"}, {"Escape", "ESC"},
    {"ContextMenu", "COMP"},
    {"Insert", "INS"}, {"Delete", "DELE"}, {"Home", "HOME"}, {"End", "END"}, {"PageUp", "PGUP"},
    {"PageDown", "PGDN"}, {"ArrowLeft", "LEFT"}, {"ArrowRight", "RGHT"}, {"ArrowDown", "DOWN"},
    {"ArrowUp", "UP"},
    // A Mac keyboard's Clear key sits where a PC keypad has Num Lock; the key table pairs them too.
    {"NumLock", "NMLK"}, {"NumpadClear", "NMLK"}, {"NumpadDecimal", "KPDL"}, {"NumpadComma", "KPDL"},
    {"NumpadMultiply", "KPMU"}, {"NumpadAdd", "KPAD"}, {"NumpadDivide", "KPDV"}, {"NumpadEnter", "KPEN"},
    {"NumpadSubtract", "KPSU"}, {"NumpadEqual", "KPEQ"},
    {"PrintScreen", "PRSC"}, {"ScrollLock", "SCLK"}, {"Pause", "PAUS"},
    {"AudioVolumeUp", "VOL+"}, {"AudioVolumeDown", "VOL-"}, {"AudioVolumeMute", "MUTE"},
    // evdev names of the media keys (kernel key + 8)
    {"MediaPlayPause", "I172"}, {"MediaStop", "I174"}, {"MediaTrackNext", "I171"},
    {"MediaTrackPrevious", "I173"},
};

}  // namespace

// Compares whole strings and is case-sensitive: "keya", an empty code or any code not listed
// matches no entry and gives none.
std::optional<std::string_view> xkb_key_name(std::string_view dom_code) {
  for (const auto& [code, name] : kNames) {
    if (code == dom_code) return name;
  }
  // Reached only after every entry has failed to match; post_key then drops the event.
  return std::nullopt;
}

}  // namespace molvex_platform::injector
