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
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace molvex_host {

template <class T>
class EventFifo {
 public:
  explicit EventFifo(std::size_t capacity = std::numeric_limits<std::size_t>::max()) : capacity_(capacity) {}

  // False when the queue is closed or full; the item is dropped then.
  bool push(T item) {
    std::optional<Handler> waiter;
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
    std::optional<Handler> waiter;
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
              waiter_.emplace(std::move(handler));
            }
          }
          if (done) complete(Handler(std::move(handler)), std::move(ready));
        },
        token);
  }

 private:
  using Handler = boost::asio::any_completion_handler<void(std::optional<T>)>;

  static void complete(Handler handler, std::optional<T> value) {
    // Never run inline: the reader resumes on its own executor, after the producer has returned.
    auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::blocking.never);
    executor.execute([handler = std::move(handler), value = std::move(value)]() mutable {
      std::move(handler)(std::move(value));
    });
  }

  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::optional<Handler> waiter_;
  std::size_t capacity_;
  bool closed_ = false;
};

}  // namespace molvex_host
