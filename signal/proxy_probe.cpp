#include "signal/proxy_probe.hpp"

#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "signal/client/await_tuple.hpp"
#include "signal/impl/blocking_pool.hpp"

namespace molvex_signal {

namespace {

namespace asio = boost::asio;

// The answer, handed from the pool to the awaiting coroutine. The pool is the process's and
// outlives any runtime, while a runtime may be destroyed with a detection still running (the
// program quitting during a connection attempt): the coroutine's frame goes with it, and nothing may
// be posted to that runtime afterwards. So the pool reaches the caller only through `executor` and
// `timer`, which the frame sets while it lives and clears, under the mutex, when it ends.
struct ProbeCell {
  std::mutex mutex;
  bool finished = false;
  std::optional<ProxyEndpoint> found;
  asio::any_io_executor executor;       // the caller's
  asio::steady_timer* timer = nullptr;  // the caller's wait, which never expires on its own
};

struct ProbeCellRelease {
  ProbeCell& cell;
  ~ProbeCellRelease() {
    std::lock_guard lock(cell.mutex);
    cell.timer = nullptr;
    cell.executor = {};
  }
};

void detect_on_pool(const std::shared_ptr<ProbeCell>& cell, const DetectProxyFn& detect, const std::string& host) {
  std::optional<ProxyEndpoint> found;
  try {
    found = detect(host);
  } catch (...) {
    found.reset();  // a detection that broke counts as no proxy
  }
  std::lock_guard lock(cell->mutex);
  cell->found = std::move(found);
  cell->finished = true;
  if (!cell->timer) return;
  // The caller's executor need not be a strand: the timer is touched under the mutex only.
  asio::post(cell->executor, [cell] {
    std::lock_guard wake_lock(cell->mutex);
    if (cell->timer) cell->timer->cancel();
  });
}

// Ends when the answer is in. Armed under the mutex: an answer that came first ends it at once.
// Not a coroutine: its initiation runs in the caller's frame.
auto answer_in(std::shared_ptr<ProbeCell> cell) {
  return asio::async_initiate<decltype(kTuple), void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<ProbeCell> cell) {
        std::lock_guard lock(cell->mutex);
        if (cell->finished) cell->timer->expires_at(asio::steady_timer::time_point::min());
        cell->timer->async_wait(std::move(handler));
      },
      kTuple, std::move(cell));
}

}  // namespace

boost::asio::awaitable<std::optional<ProxyEndpoint>> probe_proxy(std::string host, DetectProxyFn detect) {
  if (!detect) detect = [](const std::string& h) { return detect_proxy(h); };
  auto cell = std::make_shared<ProbeCell>();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(cell->mutex);
    cell->executor = executor;
    cell->timer = &timer;
  }
  ProbeCellRelease release{*cell};
  asio::post(blocking_pool(), [cell, detect = std::move(detect), host = std::move(host)] {
    detect_on_pool(cell, detect, host);
  });
  (void)co_await answer_in(cell);
  std::lock_guard lock(cell->mutex);
  co_return cell->found;
}

}  // namespace molvex_signal
