/*
 * Routes the core's app-state updates and session events to the shell. Each UiEvent alternative
 * becomes a page event, a window operation, a dialog, a host-manager call or a native-viewer hook.
 * make_ui_sink wraps ui_on_app_state and ui_on_session_event behind weak references to the App.
 * Dialog answers go back to the core on short-lived detached threads. The host-session list goes
 * to a registered observer, or else only resets the tray's look.
 */
#include "app/ui_sink.hpp"

#include <thread>

#include "app/host_manager.hpp"
#include "app/identity.hpp"
#include "app/native_viewer_hooks.hpp"
#include "app/tray.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/base/thread_name.hpp"
#include "core/shell_commands.hpp"

namespace molvex_app {
namespace {

namespace ui = molvex_core::ui;

// The core's page message for an accepted code: {"kind": "auth-result", "ok": true, ...}.
bool verified_page_message(const Json& message) {
  // Both members are checked for presence and type before being read, so a message without "ok",
  // or with "ok" as the string "true", counts as not accepted.
  const Json* kind = molvex_core::json_member(message, "kind");
  const Json* ok = molvex_core::json_member(message, "ok");
  return kind && kind->is_string() && kind->get<std::string>() == "auth-result" && ok && ok->is_boolean() &&
         ok->get<bool>();
}

HostSessionsObserver& host_sessions_observer() {
  // Function-local static: one observer for the whole process, replaced whole by
  // set_host_sessions_observer; an empty function means none is registered.
  static HostSessionsObserver observer;
  return observer;
}

// The dialog's answer is acted on by a short-lived thread: the core's lock is never taken on the
// main thread while the user decides, nor by the sink.
void answer_on_worker(const char* name, std::function<void()> work) {
  // The thread is detached and captures `name` as a raw pointer, so callers pass string literals
  // that outlive it.
  std::thread([name, work = std::move(work)] {
    molvex_core::set_thread_name(name);
    work();
  }).detach();
}

void ask_disconnect(const AppHandle& app, const ui::AskDisconnect& e) {
  DialogSpec spec;
  spec.title = "断开远程控制";
  // The detail is appended after a blank line only when present: text "A" with detail "B" gives
  // "A\n\nB", and with no detail just "A".
  spec.message = e.detail.empty() ? e.text : e.text + "\n\n" + e.detail;
  spec.kind = DialogKind::info;
  spec.yes_text = "断开";
  spec.no_text = "取消";
  spec.parent_label = e.label;
  // The callback captures its own copy of the core handle and the label, not the App, so the
  // answer reaches the core through these alone.
  Core core = app->core;
  app->shell->show_dialog(std::move(spec), [core, label = e.label](bool yes) {
    answer_on_worker("molvex-confirm", [core, label, yes] { molvex_core::disconnect_confirm_answer(core, label, yes); });
  });
}

void confirm_request(const AppHandle& app, const ui::ConfirmRequest& e) {
  // Brings the program to the front first, so the request's dialog can be seen even when the main
  // window is hidden in the tray.
  app->shell->app_show();
  DialogSpec spec;
  spec.title = e.title;
  spec.message = e.text + "\n\n" + e.detail;
  spec.kind = DialogKind::warning;
  spec.yes_text = "允许";
  spec.no_text = "拒绝";
  Core core = app->core;
  // The answer hands conn_id and generation back to the core exactly as the request carried them.
  app->shell->show_dialog(std::move(spec), [core, conn_id = e.conn_id, generation = e.generation](bool yes) {
    answer_on_worker("molvex-confirm", [core, conn_id, generation, yes] {
      molvex_core::incoming_request_answer(core, conn_id, generation, yes);
    });
  });
}

void open_viewer(const AppHandle& app, const ui::OpenViewer& e) {
  // A window that cannot be created is only logged; nothing here tells the core about it.
  if (auto error = app->shell->create_window(viewer_window_spec(e.label, e.title))) {
    molvex_core::log::error(kLogUi, "[session] 创建控制端窗口失败 {}", *error);
  }
}

void host_sessions(const AppHandle& app, const ui::HostSessions& e) {
  // With an observer registered, only the observer gets the list; otherwise the tray is set to its
  // inactive look.
  if (const auto& observer = host_sessions_observer()) return observer(app, e.list);
  update_tray_state(app, false);
}

}  // namespace

WindowSpec viewer_window_spec(const std::string& label, const std::string& title) {
  WindowSpec spec;
  spec.label = label;
  spec.page = "viewer/viewer.html";
  spec.title = title;
  spec.kind_name = "viewer";
  spec.width = 1280;
  spec.height = 800;
  spec.min_width = 480;
  spec.min_height = 320;
  spec.background = Rgba{0, 0, 0, 255};
  spec.gl_area = true;
  return spec;
}

void set_host_sessions_observer(HostSessionsObserver observer) { host_sessions_observer() = std::move(observer); }

void ui_on_app_state(const AppHandle& app, Json state) {
  tray_on_app_state(app, state);
  app->shell->emit("main", "app:state", state);
}

void ui_on_session_event(const AppHandle& app, molvex_core::UiEvent event) {
  const NativeViewerHooks* native = registered_native_viewer();
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ui::SessionSignal>) {
          app->shell->emit(e.label, "session:signal", e.message);
          // The message stays counted against the window until its page has run it.
          if (e.charge) app->shell->after_emitted(e.label, [charge = std::move(e.charge)] {});
          // The code was accepted: the host's offer follows within moments, and the picture surface
          // the native viewer needs for it can be made meanwhile.
          if (native && native->prepare && verified_page_message(e.message)) native->prepare(app, e.label);
        } else if constexpr (std::is_same_v<T, ui::OpenViewer>) {
          open_viewer(app, e);
        } else if constexpr (std::is_same_v<T, ui::FocusWindow>) {
          app->shell->window_op(e.label, WindowOp::unminimize);
          app->shell->window_op(e.label, WindowOp::show);
          app->shell->window_op(e.label, WindowOp::focus);
        } else if constexpr (std::is_same_v<T, ui::CloseWindow>) {
          app->shell->window_op(e.label, WindowOp::close_request);
        } else if constexpr (std::is_same_v<T, ui::AskDisconnect>) {
          ask_disconnect(app, e);
        } else if constexpr (std::is_same_v<T, ui::HostStart>) {
          host_start(app, e);
        } else if constexpr (std::is_same_v<T, ui::HostSignal>) {
          // Signals for a host connection are dropped when no HostManager is registered with the
          // app.
          if (auto manager = app_state<HostManager>(app)) manager->deliver(e.conn_id, std::move(e.message));
        } else if constexpr (std::is_same_v<T, ui::HostStop>) {
          molvex_core::log::info(kLogUi, "[host] 停止会话 {}", e.conn_id);
          if (auto manager = app_state<HostManager>(app)) manager->stop(e.conn_id);
        } else if constexpr (std::is_same_v<T, ui::ConfirmRequest>) {
          confirm_request(app, e);
        } else if constexpr (std::is_same_v<T, ui::ConfirmCancelled>) {
          molvex_core::log::info(kLogUi, "[session] 确认已取消 {}", e.conn_id);
        } else if constexpr (std::is_same_v<T, ui::HostSessions>) {
          host_sessions(app, e);
        } else if constexpr (std::is_same_v<T, ui::NativeOffer>) {
          // Without a native viewer's open hook, the core is told the switch failed, with the
          // reason that no native viewer is installed.
          if (native && native->open) native->open(app, std::move(e));
          else molvex_core::native_viewer_switch(app->core, e.label, e.conn_id, false, "原生控制端未安装");
        } else if constexpr (std::is_same_v<T, ui::NativeSignal>) {
          if (native && native->signal) native->signal(e.label, std::move(e.message));
        } else if constexpr (std::is_same_v<T, ui::NativeClose>) {
          if (native && native->close) native->close(e.label, e.conn_id);
        } else if constexpr (std::is_same_v<T, ui::MainToast>) {
          Json toast = Json::object();
          toast["text"] = e.text;
          toast["type"] = e.type;
          app->shell->emit("main", "app:toast", toast);
        }
        // Timer, StateChanged and DevicesChanged are the pump's own.
      },
      event);
}

std::shared_ptr<const molvex_core::UiSink> make_ui_sink(const AppHandle& app) {
  auto sink = std::make_shared<molvex_core::UiSink>();
  // The sink holds only weak references: once the App is gone, app states and events that arrive
  // later are dropped.
  std::weak_ptr<App> weak = app;
  sink->on_app_state = [weak](Json state) {
    if (auto a = weak.lock()) ui_on_app_state(a, std::move(state));
  };
  sink->on_event = [weak](const Core&, molvex_core::UiEvent event) {
    if (auto a = weak.lock()) ui_on_session_event(a, std::move(event));
  };
  return sink;
}

}  // namespace molvex_app
