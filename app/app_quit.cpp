#include "app/app_quit.hpp"

#include <thread>

#include <boost/asio/post.hpp>

#include "app/identity.hpp"
#include "core/base/log.hpp"
#include "core/keyring_unlock.hpp"
#include "core/sessions.hpp"
#include "viewer/session/live_sessions.hpp"

namespace molvex_app {

void request_app_quit(const AppHandle& app) {
  boost::asio::post(app->executor, [app] { app_quit_task(app); });
}

void app_quit_task(const AppHandle& app) {
  const Core& core = app->core;
  // Native sessions stay up until the byes are out (see native_hold_closes).
  molvex_viewer::native_hold_closes();
  {
    molvex_core::CoreLock lock(core);
    molvex_core::end_all_sessions(*lock, "app-quit", true);
    // A keyring dialog of ours does not outlive the program (and the command waiting on it ends).
    molvex_core::keyring_prompt_withdraw(*lock);
  }
  // The byes sit in the client's queue now. Disconnect makes it write them out and close; it
  // clears the connected flag once the connection is closed, which is when we may exit. A link that
  // is down has nothing to flush.
  (void)core->signal_cmd_tx->push(molvex_core::SignalCommand::disconnect);
  const auto deadline = std::chrono::steady_clock::now() + kQuitFlushLimit;
  while (core->signal->connected.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (core->signal->connected.load()) {
    molvex_core::log::warn(kLogMain, "[main] 信令连接未在 {} ms 内关闭，直接退出", kQuitFlushLimit.count());
  }
  // Now the native viewer sessions close (told so through the UI sink on the main thread, which
  // stays free meanwhile); their teardown joins their threads. Exiting before that would end the
  // process under running session threads. Same bound as the flush.
  molvex_viewer::native_release_closes();
  if (!molvex_viewer::native_sessions_wait_ended(deadline)) {
    molvex_core::log::warn(kLogMain, "[main] 还有 {} 个原生控制端会话未在 {} ms 内结束，直接退出",
                           molvex_viewer::native_sessions_live(), kQuitFlushLimit.count());
  }
  app->shell->exit(0);
}

}  // namespace molvex_app
