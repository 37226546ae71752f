/*
 * Builds the callbacks a native session uses for one window and connection, and ends a connection
 * whose native controller failed. Each callback captures the window label and connection ID, so it
 * acts only for that connection. The core is held through a weak pointer, so a callback that
 * outlives the core does nothing. send_signal and the failure task both take the core lock and
 * look up the window's outgoing session again, matching its connection ID, before they act.
 * on_fatal only posts the failure task to the executor.
 */
#include "viewer/session/native_host.hpp"

#include <boost/asio/post.hpp>

#include "core/base/log.hpp"
#include "core/sessions.hpp"
#include "core/rtc_relay.hpp"

namespace molvex_viewer {
namespace {

namespace log = molvex_core::log;
constexpr std::string_view kNativeHostLog = "molvex_core::session";

}  // namespace

NativeHost make_native_host(const molvex_core::Core& core, boost::asio::any_io_executor executor, std::string label,
                            std::string conn_id, PageEmit emit, PageAfterEmitted after_emitted) {
  NativeHost host;
  // Weak, so the host keeps no core alive: each callback locks it and returns quietly once the
  // core is gone.
  std::weak_ptr<molvex_core::CoreInner> weak = core;
  host.send_signal = [weak, label, conn_id](Json message) {
    auto core = weak.lock();
    if (!core) return;
    molvex_core::CoreLock lock(core);
    auto& state = *lock;
    auto i = molvex_core::outgoing_index_by_window(state.outgoing, label);
    // A stale host drops the message instead of sending it on a newer session. This covers a
    // window that now shows another connection or has left native playback.
    if (!i || state.outgoing[*i].conn_id != conn_id || !state.outgoing[*i].native) return;
    molvex_core::session_send_rtc(state, *i, message);
  };
  host.emit = [emit = std::move(emit), label](const std::string& event, const Json& payload) {
    if (emit) emit(label, event, payload);
  };
  // Left empty when the shell gives none, and the session then takes every emitted event as
  // delivered.
  if (after_emitted)
    host.after_emitted = [after_emitted = std::move(after_emitted), label](std::function<void()> done) {
      after_emitted(label, std::move(done));
    };
  host.on_fatal = [weak, executor, label, conn_id](std::string text, std::string reason) {
    // Posted rather than run inline, so the calling session thread never takes the core lock here.
    // The weak pointer is locked again only when the task runs.
    boost::asio::post(executor, [weak, label, conn_id, text = std::move(text), reason = std::move(reason)] {
      if (auto core = weak.lock()) native_controller_failed(core, label, conn_id, text, reason);
    });
  };
  return host;
}

std::string native_end_text(const std::string& reason) {
  return fmt::format("{}，连接已结束，请点击「重新连接」", reason.empty() ? "本机画面播放出错" : reason);
}

// Unlike a webview-played platform, this one has no page WebRTC to fall back to: the session is not
// marked for page playback, so "重新连接" tries the native viewer again.
void native_controller_failed(const molvex_core::Core& core, const std::string& label, const std::string& conn_id,
                              const std::string& text, const std::string& reason) {
  molvex_core::CoreLock lock(core);
  auto& state = *lock;
  auto i = molvex_core::outgoing_index_by_window(state.outgoing, label);
  if (!i || state.outgoing[*i].conn_id != conn_id) return;
  // An already ended connection only loses its native part: it gets no second bye or close.
  if (state.outgoing[*i].state == molvex_core::OutgoingState::ended) {
    molvex_core::outgoing_drop_native(state, *i);
    return;
  }
  log::error(kNativeHostLog, "[session] 原生控制端出错，结束连接 {}：{}", conn_id, text);
  molvex_core::send_bye(state, conn_id, "viewer-error");
  molvex_core::outgoing_close(state, conn_id, native_end_text(reason), true);
}

}  // namespace molvex_viewer
