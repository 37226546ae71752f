#pragma once
// What closing, destroying and focusing a window means. Called on the main thread.
#include <string>

#include "app/app_handle.hpp"

namespace molvex_app {

using molvex_platform::webview::WindowEvent;

// True when a requested close is prevented.
bool on_window_event(const AppHandle& app, const std::string& label, const WindowEvent& event);

// Observer of the overlay bar's moves (its drag tracking registers one).
void set_overlay_moved_observer(std::function<void(const AppHandle&, int x, int y)> observer);

}  // namespace molvex_app
