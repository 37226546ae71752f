#pragma once
// A first-in-first-out queue between threads and one awaiting reader. Producers never wait: an
// unbounded queue always takes the item, a bounded one refuses it when full. The reader's wait
// completes on the reader's own executor (the session's strand).
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace molvex_host {

template <class T>
class EventFifo {
 public:
  explicit EventFifo(std::size_t capacity = std::numeric_limits<std::size_t>::max()) : capacity_(capacity) {}

  // False when the queue is closed or full; the item is dropped then.
  bool push(T item) {
    std::optional<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || items_.size() >= capacity_) return false;
      if (waiter_) {
        waiter = std::move(waiter_);
        waiter_.reset();
      } else {
        items_.push_back(std::move(item));
        return true;
      }
    }
    complete(std::move(*waiter), std::optional<T>(std::move(item)));
    return true;
  }

  // No more pushes; what is queued can still be taken, then the reader gets nothing.
  void close() {
    std::optional<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      if (waiter_ && items_.empty()) {
        waiter = std::move(waiter_);
        waiter_.reset();
      }
    }
    if (waiter) complete(std::move(*waiter), std::nullopt);
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // The next item, or nothing once the queue is closed and empty. One reader at a time.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_pop(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(std::optional<T>)>(
        [this](auto handler) {
          // Taken before the handler's type is erased: the erased executor cannot promise not to
          // run the completion inline.
          boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
          Waiter waiter{Handler(std::move(handler)), std::move(executor)};
          std::optional<T> ready;
          bool done = false;
          {
            std::lock_guard lock(mutex_);
            if (!items_.empty()) {
              ready = std::move(items_.front());
              items_.pop_front();
              done = true;
            } else if (closed_) {
              done = true;
            } else {
              waiter_.emplace(std::move(waiter));
            }
          }
          if (done) complete(std::move(waiter), std::move(ready));
        },
        token);
  }

 private:
  using Handler = boost::asio::any_completion_handler<void(std::optional<T>)>;
  struct Waiter {
    Handler handler;
    boost::asio::any_io_executor executor;  // where the reader resumes
  };

  // Always posted: the reader resumes after the producer (or its own async_pop) has returned, so a
  // run of ready items never nests one completion inside the previous one.
  static void complete(Waiter waiter, std::optional<T> value) {
    auto executor = waiter.executor;
    boost::asio::post(executor, [handler = std::move(waiter.handler), value = std::move(value)]() mutable {
      std::move(handler)(std::move(value));
    });
  }

  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::optional<Waiter> waiter_;
  std::size_t capacity_;
  bool closed_ = false;
};

}  // namespace molvex_host
