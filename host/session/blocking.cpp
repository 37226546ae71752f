#include "host/session/blocking.hpp"

#include "core/base/log.hpp"
#include "core/base/panic.hpp"

namespace molvex_host {

boost::asio::thread_pool& blocking_pool() {
  // Four threads: a capture start takes a few hundred milliseconds at most.
  static boost::asio::thread_pool pool(4);
  return pool;
}

boost::asio::thread_pool& clipboard_pool() {
  // Two threads: one desktop clipboard that stalls leaves the other sessions one.
  static boost::asio::thread_pool pool(2);
  return pool;
}

void stop_blocking_pools() {
  for (auto* pool : {&blocking_pool(), &clipboard_pool()}) {
    pool->stop();
    pool->join();
  }
}

void spawn_blocking(std::function<void()> fn) { spawn_blocking(blocking_pool(), std::move(fn)); }

void spawn_blocking(boost::asio::thread_pool& pool, std::function<void()> fn) {
  boost::asio::post(pool, [fn = std::move(fn)] {
    if (auto message = molvex_core::guarded("后台任务", fn)) {
      molvex_core::log::error("molvex_host::blocking", "[host] {}", *message);
    }
  });
}

}  // namespace molvex_host
