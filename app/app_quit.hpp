#pragma once
// Quitting: every session ends with "app-quit", the signalling client flushes the byes and closes,
// the native viewer sessions finish their teardown, then the main loop ends with status 0.
#include <chrono>

#include "app/app_handle.hpp"

namespace molvex_app {

// The longest quit waits (for the signalling client's flush and the native sessions' teardown)
// before exiting anyway.
inline constexpr std::chrono::milliseconds kQuitFlushLimit{3000};

// Returns at once; the quit runs on the runtime.
void request_app_quit(const AppHandle& app);
// The quit itself (blocking, up to kQuitFlushLimit).
void app_quit_task(const AppHandle& app);

}  // namespace molvex_app
