#pragma once
// The main window's commands: reading the state, this device's settings, connecting, copying,
// opening links and the display's capabilities. Each body takes exactly what it uses so tests can
// call it without a window; the registrations in main_commands.cpp wire them to the page calls.
#include <functional>
#include <optional>
#include <string>

#include "app/command_table.hpp"
#include "core/core.hpp"

namespace molvex_app::main_window {

using molvex_core::Core;

// What this desktop can do for a partner: see the screen (an X display with MIT-SHM) and move the
// mouse and keys (XTEST). Each probe opens its own connection to the display.
struct DisplayProbe {
  std::function<bool()> screen_capture;
  std::function<bool()> input_injection;
};
DisplayProbe x11_display_probe();

// The desktop's opener and clipboard, replaced in tests.
struct DesktopOps {
  std::function<std::optional<std::string>(const std::string& uri)> open_uri;  // none or the failure
  std::function<bool(const std::string& text, std::string* error)> write_clipboard;
};
DesktopOps real_desktop_ops();

CommandResult app_get_state(const Core& core);
CommandResult app_set_settings(const Core& core, const Json* v);
CommandResult app_set_verify_mode(const Core& core, const Json* v);
CommandResult app_set_allow_remote(const Core& core, const Json* v);
CommandResult app_refresh_temp_code(const Core& core);
CommandResult app_set_fixed_password(const Core& core, const Json* v);
CommandResult app_unlock_keyring(const Core& core);
CommandResult app_connect(const Core& core, const Json* v);
CommandResult app_retry_server(const Core& core);
CommandResult app_copy_text(const Json* v, const DesktopOps& desktop);
CommandResult app_open_external(const Json* v, const DesktopOps& desktop);
CommandResult app_check_permissions(const DisplayProbe& probe);
CommandResult app_open_permission_settings(const Json* v);

// The check of "app_open_external" on its own: none when the text may be opened, else the refusal.
std::optional<std::string> external_link_refusal(const std::string& text);

}  // namespace molvex_app::main_window
