#pragma once
// The DOM key codes a viewer page sends that every desktop keyboard has a key for.
#include <string>
#include <vector>

namespace molvex_platform::injector::testing {

inline std::vector<std::string> desktop_dom_codes() {
  std::vector<std::string> codes;
  for (char c = 'A'; c <= 'Z'; ++c) codes.push_back(std::string("Key") + c);
  for (char c = '0'; c <= '9'; ++c) {
    codes.push_back(std::string("Digit") + c);
    codes.push_back(std::string("Numpad") + c);
  }
  for (int n = 1; n <= 24; ++n) codes.push_back("F" + std::to_string(n));
  for (const char* code :
       {"Backquote", "Backslash", "BracketLeft", "BracketRight", "Comma", "Equal", "Minus", "Period", "Quote",
        "Semicolon", "Slash", "IntlBackslash", "ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "AltLeft",
        "AltRight", "MetaLeft", "MetaRight", "OSLeft", "OSRight", "CapsLock", "Enter", "Tab", "Space", "Backspace",
        "Escape", "ContextMenu", "Insert", "Delete", "Home", "End", "PageUp", "PageDown", "ArrowLeft", "ArrowRight",
        "ArrowDown", "ArrowUp", "NumLock", "NumpadClear", "NumpadDecimal", "NumpadComma", "NumpadMultiply",
        "NumpadAdd", "NumpadDivide", "NumpadEnter", "NumpadSubtract", "NumpadEqual", "PrintScreen", "ScrollLock",
        "Pause", "AudioVolumeUp", "AudioVolumeDown", "AudioVolumeMute"}) {
    codes.push_back(code);
  }
  return codes;
}

}  // namespace molvex_platform::injector::testing
