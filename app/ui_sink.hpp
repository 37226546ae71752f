#pragma once
// The core's UI events turned into windows, dialogs, page events, host sessions and native-viewer
// actions. Runs on the core's pump worker, never under the core's lock.
#include <memory>

#include "app/app_handle.hpp"
#include "core/ui_event.hpp"

namespace molvex_app {

std::shared_ptr<const molvex_core::UiSink> make_ui_sink(const AppHandle& app);

void ui_on_app_state(const AppHandle& app, Json state);
void ui_on_session_event(const AppHandle& app, molvex_core::UiEvent event);

// The viewer window of OpenViewer: 1280×800 on black, a GL area beneath a transparent web view.
WindowSpec viewer_window_spec(const std::string& label, const std::string& title);

// Observers of the host-session list (the overlay bar registers one); called with the list.
using HostSessionsObserver = std::function<void(const AppHandle& app, const std::vector<Json>& list)>;
void set_host_sessions_observer(HostSessionsObserver observer);

}  // namespace molvex_app
