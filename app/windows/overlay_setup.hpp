#pragma once
// The overlay bar in the running program: OverlayMgr over the real window, tray, clock and file,
// and the shell's hooks that drive it (host-session list, moves, page load, tray and menu items).
#include <cstdint>
#include <memory>

#include "app/app_handle.hpp"
#include "app/windows/overlay_mgr.hpp"

namespace molvex_app {

// Registers OverlayMgr and the host-session and moved observers. Once, at start-up, before setup.
void install_overlay(const AppHandle& app);

// The page-load handler's "overlay" branch (main thread).
void overlay_on_page_load(const AppHandle& app, bool started);
// Menu hooks: "tray-overlay" and "ovm:hide".
void overlay_tray_show(const AppHandle& app);
void overlay_menu_hide(const AppHandle& app);

// The host sessions' input clock: last_input_ms, 0 when the build has no host session.
std::uint64_t host_last_input_ms();

}  // namespace molvex_app
