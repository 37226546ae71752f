#pragma once
// The native viewer as the shell uses it. The shell gives a NativeShell (the viewer window's
// GtkGLArea by label, and page-event emission) and routes the core's native UI events here:
//   NativeOffer  -> native_on_offer   (starts native_viewer_open on the runtime; not awaited)
//   NativeSignal -> native_on_signal  (the host's candidates to the window's session)
//   NativeClose  -> native_on_close
//   viewer window destroyed -> manager.window_destroyed(label)
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/core.hpp"
#include "viewer/session/native_host.hpp"
#include "viewer/session/native_manager.hpp"
#include "viewer/session/session_start.hpp"

namespace molvex_viewer {

struct NativeShell {
  // Main thread: the picture surface made from the GtkGLArea of the viewer window with this label
  // (PictureView::attach_viewer_window), or why there is none ("控制端窗口不存在").
  std::function<std::variant<GlViewPtr, std::string>(const std::string& label)> attach_view;
  // Any thread: one page event to that window only; failures are ignored.
  PageEmit emit;
  // Any thread: `done` once that window's page has run what was emitted before (or is gone).
  PageAfterEmitted after_emitted;
};

struct NativeContext {
  molvex_core::Core core;
  boost::asio::any_io_executor executor;
  // Where a start waits for the window's surface (up to view_timeout): not the runtime, which
  // carries every session. Unset: `executor`.
  boost::asio::any_io_executor waits;
  std::shared_ptr<NativeManager> manager;
  NativeShell shell;
  SessionStartOptions start_options;  // tests: loopback only, injected loss
  std::chrono::milliseconds view_timeout{5000};
};

// Builds everything for one offer in order: the window's GL surface (made once, reused), its
// renderer, the native host, the answering session; then reports to the core. On failure the
// connection ends with a clear reason: this platform's web view cannot play the stream itself.
void native_viewer_open(const NativeContext& ctx, const molvex_core::ui::NativeOffer& offer);

// The window's code was accepted, so an offer follows: its picture surface is made now on the main
// thread (not waited for), and the GL set-up, slow on software GL, overlaps the host's start instead
// of holding the answer back. Nothing when the window has a surface; a failure is left to the
// offer's own attempt, which reports it.
void native_prepare_view(const NativeContext& ctx, const std::string& label);

void native_on_offer(const NativeContext& ctx, molvex_core::ui::NativeOffer offer);
void native_on_signal(const NativeContext& ctx, const molvex_core::ui::NativeSignal& signal);
void native_on_close(const NativeContext& ctx, const molvex_core::ui::NativeClose& close);

}  // namespace molvex_viewer
