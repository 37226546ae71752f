/*
 * Opens a native viewer for one offer and routes later signals and closes to the window's session.
 * native_viewer_open first gets the window's picture view on the main thread, waiting with a
 * timeout. It then builds the host and the session. Under the core lock it checks that the
 * connection is still the window's current native one, then registers the session and tells the
 * core. Every failure along the way ends the connection through native_start_failed.
 * native_prepare_view makes the view early without waiting.
 */
#include "viewer/session/native_viewer.hpp"

#include <future>

#include <boost/asio/post.hpp>

#include "core/base/log.hpp"
#include "core/rtc_relay.hpp"
#include "core/sessions.hpp"
#include "platform/glview/presenter.hpp"
#include "viewer/session/gl_renderer.hpp"

namespace molvex_viewer {
namespace {

namespace log = molvex_core::log;
namespace gl = molvex_platform::glview;
constexpr std::string_view kNativeViewerLog = "molvex::native";
using Clock = std::chrono::steady_clock;

// Main thread: the window's surface, made unless it exists already (a prepared one, or one a racing
// start made first).
std::variant<GlViewPtr, std::string> view_on_main(NativeManager& manager, const NativeShell& shell,
                                                  const std::string& label) {
  // A view already in the manager is reused; only otherwise is the shell asked to attach one.
  if (auto view = manager.find_view(label)) return view;
  if (!shell.attach_view) return std::string("控制端窗口不存在");
  auto made = shell.attach_view(label);
  if (auto* e = std::get_if<std::string>(&made)) return *e;
  // If another start inserted a view in the meantime, that view is returned and `made` is dropped.
  return manager.view_or_insert(label, std::get<GlViewPtr>(made));
}

// Looked up or created inside the main-thread closure, so two starts racing for one window share a
// surface; a closure that runs after its requester gave up creates nothing.
std::variant<GlViewPtr, std::string> view_for_window(const NativeContext& ctx, const std::string& label) {
  if (auto view = ctx.manager->find_view(label)) return view;
  auto answer = std::make_shared<std::promise<std::variant<GlViewPtr, std::string>>>();
  auto future = answer->get_future();
  // Set when the waiter times out, so a closure that runs late answers with the timeout text
  // instead of making a view no one uses.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  auto manager = ctx.manager;
  auto shell = ctx.shell;
  const bool handed = gl::run_on_main_thread([answer, abandoned, manager, shell, label] {
    if (abandoned->load()) {
      answer->set_value(std::string("插入画面视图超时"));
      return;
    }
    answer->set_value(view_on_main(*manager, shell, label));
  });
  // run_on_main_thread returned false, so the closure will not run and waiting on the future would
  // be pointless.
  if (!handed) return std::string("访问 WebView 失败：主线程不可用");
  // This blocks the calling thread for up to view_timeout, 5000 ms by default.
  if (future.wait_for(ctx.view_timeout) != std::future_status::ready) {
    abandoned->store(true);
    return std::string("插入画面视图超时");
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::string("插入画面视图失败");
  }
}

// The offer cannot go to the page here: this platform's web view has no WebRTC. The connection
// ends with "viewer-error" and a text that says why, instead of a black window.
void native_start_failed(const NativeContext& ctx, const std::string& label, const std::string& conn_id,
                         const StartError& error) {
  log::warn(kNativeViewerLog, "[native] 原生控制端建立失败，无法播放 {}：{}", conn_id, error.text);
  molvex_core::CoreLock lock(ctx.core);
  auto& state = *lock;
  auto i = molvex_core::outgoing_index_by_window(state.outgoing, label);
  // A connection that is no longer this window's native one is left alone.
  if (!i || state.outgoing[*i].conn_id != conn_id || !state.outgoing[*i].native) return;
  // Native playback is dropped first; an already ended connection then gets no bye or close.
  molvex_core::outgoing_drop_native(state, *i);
  if (state.outgoing[*i].state == molvex_core::OutgoingState::ended) return;
  // native_start_end maps the error to the bye reason and the page text.
  const StartEnd end = native_start_end(error);
  molvex_core::send_bye(state, conn_id, end.bye);
  molvex_core::outgoing_close(state, conn_id, end.page_reason, true);
}

bool still_current(const NativeContext& ctx, const std::string& label, const std::string& conn_id) {
  molvex_core::CoreLock lock(ctx.core);
  auto& state = *lock;
  auto i = molvex_core::outgoing_index_by_window(state.outgoing, label);
  return i && state.outgoing[*i].conn_id == conn_id && state.outgoing[*i].native.has_value();
}

}  // namespace

void native_viewer_open(const NativeContext& ctx, const molvex_core::ui::NativeOffer& offer) {
  const auto start = Clock::now();
  const std::string& label = offer.label;
  const std::string& conn_id = offer.conn_id;
  // Every early return below goes through fail, so each failed step ends the connection.
  auto fail = [&](const StartError& error) { native_start_failed(ctx, label, conn_id, error); };

  if (auto e = gl::viewer_presenter_unavailable()) return fail(*e);
  auto view = view_for_window(ctx, label);
  if (auto* e = std::get_if<std::string>(&view)) return fail(*e);
  NativeHost host = make_native_host(ctx.core, ctx.executor, label, conn_id, ctx.shell.emit, ctx.shell.after_emitted);
  auto started = native_session_start(ctx.executor, conn_id, offer.sdp, offer.ice_servers,
                                      make_gl_renderer(std::get<GlViewPtr>(view)), std::move(host), ctx.start_options);
  if (auto* e = std::get_if<StartError>(&started)) return fail(*e);
  SessionPtr handle = std::get<SessionPtr>(started);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  log::info(kNativeViewerLog, "[native] 原生控制端已建立 {}（{}，{}ms）", conn_id, codec_name(handle->state()->codec), elapsed);

  // Checked after the slow start, because the connection may have been replaced or closed in the
  // meantime. Its session must then not be registered.
  if (!still_current(ctx, label, conn_id)) {
    log::info(kNativeViewerLog, "[native] 原生会话建好时连接已更换，关闭 {}", conn_id);
    return;  // releasing the handle stops the session
  }
  // Replaces any older session of the window; that session's handle is released outside the
  // manager's lock.
  ctx.manager->insert_session(label, conn_id, std::move(handle));
  molvex_core::CoreLock lock(ctx.core);
  molvex_core::session_native_viewer_switch(*lock, label, conn_id, true, "");
}

void native_prepare_view(const NativeContext& ctx, const std::string& label) {
  // Returns at once when a view exists; the main-thread closure checks again, since a view can
  // appear in between.
  if (ctx.manager->find_view(label)) return;
  auto manager = ctx.manager;
  auto shell = ctx.shell;
  gl::run_on_main_thread([manager, shell, label] {
    // A failure is not reported here: the offer's own attempt meets it again and ends the connection
    // with its text.
    auto view = view_on_main(*manager, shell, label);
    if (auto* e = std::get_if<std::string>(&view)) log::debug(kNativeViewerLog, "[native] 提前准备画面视图失败 {}：{}", label, *e);
  });
}

void native_on_offer(const NativeContext& ctx, molvex_core::ui::NativeOffer offer) {
  // An unset waits executor falls back to the runtime executor.
  auto where = ctx.waits ? ctx.waits : ctx.executor;
  // ctx is copied and the offer moved into the task, so both outlive this call.
  boost::asio::post(where, [ctx, offer = std::move(offer)] { native_viewer_open(ctx, offer); });
}

void native_on_signal(const NativeContext& ctx, const molvex_core::ui::NativeSignal& signal) {
  // A signal for a window without a session is dropped.
  if (auto session = ctx.manager->find_session(signal.label)) session->post_signal(signal.message);
}

void native_on_close(const NativeContext& ctx, const molvex_core::ui::NativeClose& close) {
  // The close's connection ID is passed on, so a close for an older connection leaves a newer
  // session alone.
  ctx.manager->close_session(close.label, close.conn_id);
}

}  // namespace molvex_viewer
