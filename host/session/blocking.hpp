#pragma once
// Blocking work of a host session (capture start, display listing, closing the connection) runs
// on a pool of its own, so one slow session never stalls the runtime's workers or other sessions.
// Clipboard access, which a peer can ask for at will, has a pool apart (clipboard_pool): at most
// one job of each session waits there, and nothing on it delays the work above.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace molvex_host {

boost::asio::thread_pool& blocking_pool();
boost::asio::thread_pool& clipboard_pool();
// Stops both pools and waits for the jobs running on them. The program calls it before its runtime
// goes: a job that finishes later would post its result to a runtime already destroyed.
void stop_blocking_pools();

// Runs fn on the blocking pool and resumes the caller on its own executor with the result. An
// exception thrown by fn is rethrown in the caller.
// The outcome of blocking work: its value, or what it threw (rethrown by get()).
template <class R>
struct BlockingResult {
  std::optional<R> value;
  std::exception_ptr error;
  R get() && {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

// Runs fn on the blocking pool; the awaiting caller resumes on `executor` (its own strand).
// Not a coroutine itself: GCC 12 miscounts references of an executor held in a coroutine frame
// that is itself awaited from another coroutine.
template <class F, class R = std::invoke_result_t<F>>
auto run_blocking(boost::asio::any_io_executor executor, F fn) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(BlockingResult<R>)>(
      [executor](auto handler, F job) mutable {
        boost::asio::post(blocking_pool(), [executor, job = std::move(job), handler = std::move(handler)]() mutable {
          BlockingResult<R> r;
          try {
            r.value.emplace(job());
          } catch (...) {
            r.error = std::current_exception();
          }
          boost::asio::post(executor, [handler = std::move(handler), r = std::move(r)]() mutable {
            std::move(handler)(std::move(r));
          });
        });
      },
      boost::asio::use_awaitable, std::move(fn));
}

// Fire and forget on a pool (the blocking pool unless told); fn must catch what it throws.
void spawn_blocking(std::function<void()> fn);
void spawn_blocking(boost::asio::thread_pool& pool, std::function<void()> fn);

}  // namespace molvex_host
