// The watchdog: turns a session task that ended by a panic into the end reason "host-crashed".
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/base/log.hpp"
#include "core/base/panic.hpp"
#include "host/session/session_task.hpp"

namespace molvex_host {

namespace {

boost::asio::awaitable<void> watchdog_task(std::string conn_id, HostCallbacks callbacks, HostSessionTask task) {
  if (!task.state()) co_return;
  auto error = co_await task.state()->completion.async_pop();
  if (!error || !*error) co_return;  // finished normally, or stopped by the shell
  std::string text = molvex_core::panic_message(*error);
  molvex_core::log::error("molvex_host::watchdog", "[host] 会话 {} 出错：{}，结束会话", conn_id, text);
  if (callbacks.on_end) callbacks.on_end(conn_id, "host-crashed");
}

}  // namespace

void host_session_watchdog(boost::asio::any_io_executor executor, std::string conn_id, HostCallbacks callbacks,
                           HostSessionTask task) {
  boost::asio::co_spawn(executor, watchdog_task(std::move(conn_id), std::move(callbacks), std::move(task)),
                        boost::asio::detached);
}

}  // namespace molvex_host
