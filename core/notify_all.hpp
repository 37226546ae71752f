#pragma once
// Wakes every current waiter and stores no permit: a waiter that starts after notify_all() waits for
// the next one. Waiters either block a thread (wait_for) or suspend a coroutine (async_wait_for),
// which keeps runtime workers free while a command waits for the server's answer.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace molvex_core {

class NotifyAll {
 public:
  void notify_all();
  // True when woken by notify_all(), false when the timeout passed first.
  bool wait_for(std::chrono::milliseconds timeout);
  // Registers before the work whose answer is awaited: wait_since(ticket()) also returns true for a
  // notify_all() that ran between the two calls, so an answer that comes at once is not missed.
  std::uint64_t ticket();
  bool wait_since(std::uint64_t ticket, std::chrono::milliseconds timeout);

  // Completes with true when woken, false after the timeout; the timer runs on `executor`.
  template <class Token>
  auto async_wait_for(boost::asio::any_io_executor executor, std::chrono::milliseconds timeout, Token&& token) {
    return boost::asio::async_initiate<Token, void(bool)>(
        [this, executor, timeout](auto handler) {
          auto waiter = std::make_shared<AsyncWaiter>();
          waiter->executor = boost::asio::get_associated_executor(handler, executor);
          waiter->handler.emplace(std::move(handler));
          std::list<std::shared_ptr<AsyncWaiter>>::iterator position;
          {
            std::lock_guard lock(async_->mutex);
            position = async_->waiters.insert(async_->waiters.end(), waiter);
            waiter->listed = true;
          }
          // The timer may outlive this object: it holds the waiter list, not `this`.
          auto timer = std::make_shared<boost::asio::steady_timer>(executor, timeout);
          timer->async_wait([async = async_, timer, waiter, position](const boost::system::error_code&) {
            {
              std::lock_guard lock(async->mutex);
              if (waiter->listed) {
                async->waiters.erase(position);
                waiter->listed = false;
              }
            }
            finish(*waiter, false);
          });
        },
        token);
  }

 private:
  struct AsyncWaiter {
    std::mutex mutex;
    std::optional<boost::asio::any_completion_handler<void(bool)>> handler;
    boost::asio::any_io_executor executor;
    bool listed = false;  // guarded by AsyncList::mutex
  };
  struct AsyncList {
    std::mutex mutex;
    std::list<std::shared_ptr<AsyncWaiter>> waiters;
  };
  static void finish(AsyncWaiter& waiter, bool woken);

  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<AsyncList> async_ = std::make_shared<AsyncList>();
};

}  // namespace molvex_core
