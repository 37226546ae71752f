#pragma once
// What the shell needs of the native viewer. The native viewer registers one NativeViewerHooks as
// a managed state at start-up (see register_native_viewer); without it, viewer windows play in the
// page, which cannot play here and says so.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.hpp"
#include "core/ui_event.hpp"

namespace molvex_app {

struct NativeViewerHooks {
  // None when the native viewer can run on this machine, else why not.
  std::function<std::optional<std::string>()> probe;
  // The window's code was accepted and an offer will follow: its drawing surface may be made now
  // (must not block the caller; optional).
  std::function<void(const AppHandle& app, const std::string& label)> prepare;
  // Starts a native session for the offer (spawned; must not block the caller).
  std::function<void(const AppHandle& app, molvex_core::ui::NativeOffer offer)> open;
  // A peer message for the window's native session; dropped when it has none.
  std::function<void(const std::string& label, Json message)> signal;
  // Closes the window's session; with a connection ID only when it matches.
  std::function<void(const std::string& label, std::optional<std::string> conn_id)> close;
  // The window is gone: its session, drawing surface and scale entries go too.
  std::function<void(const std::string& label)> window_destroyed;
  // The user picked these files in the window's file chooser; returns those the page gets.
  std::function<std::vector<std::filesystem::path>(const AppHandle& app, const std::string& label,
                                                   const std::vector<std::filesystem::path>& files)>
      files_chosen;
  // The user dropped these files on the window: the page is told which to send.
  std::function<void(const AppHandle& app, const std::string& label, const std::vector<std::filesystem::path>& files)>
      files_dropped;
};

// Called by the native viewer from a registrar in its own file (linked as an object), before main.
void register_native_viewer(NativeViewerHooks hooks);
const NativeViewerHooks* registered_native_viewer();

}  // namespace molvex_app
