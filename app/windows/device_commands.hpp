#pragma once
// The main window's device-list commands: the remembered devices with a fresh online status, and
// edits of single records. None of the edits publishes the state: the page reloads the list itself.
#include <chrono>

#include "app/command_table.hpp"
#include "core/core.hpp"

namespace molvex_app::main_window {

// How long "app_get_devices" waits for the server's presence answer.
inline constexpr std::chrono::milliseconds kPresenceWait{1500};

// Blocks its runtime thread for at most `wait` (the command runs as its own task).
CommandResult app_get_devices(const molvex_core::Core& core, std::chrono::milliseconds wait = kPresenceWait);
CommandResult app_set_device_favorite(const molvex_core::Core& core, const Json* id, const Json* v);
CommandResult app_set_device_remark(const molvex_core::Core& core, const Json* id, const Json* v);
CommandResult app_remove_device(const molvex_core::Core& core, const Json* id);
CommandResult app_clear_device_password(const molvex_core::Core& core, const Json* id);

}  // namespace molvex_app::main_window
