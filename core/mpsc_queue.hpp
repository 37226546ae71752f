#pragma once
// A multi-producer, single-consumer queue whose consumer awaits on an Asio executor. Producers never
// wait: an unbounded queue (the core's event batches and signalling commands, which must not be
// refused while the receiver lives) always takes the item, a bounded one (what a peer feeds) refuses
// it when full. Asio's channels would make a producer wait, so this keeps a deque behind a mutex.
// An urgent item (push_urgent) is taken before every ordinary one: what ends a consumer's work must
// not wait behind a backlog.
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

namespace molvex_core {

template <class T>
class MpscQueue {
 public:
  using Handler = boost::asio::any_completion_handler<void(std::optional<T>)>;
  struct Waiter {
    Handler handler;
    boost::asio::any_io_executor executor;  // where the consumer resumes
  };

  explicit MpscQueue(std::size_t capacity = std::numeric_limits<std::size_t>::max()) : capacity_(capacity) {}

  // False when the queue is closed or full; the item is then dropped.
  bool push(T item) { return push_to(items_, std::move(item)); }
  // Like push, but taken before every ordinary item (urgent ones among themselves in order).
  bool push_urgent(T item) { return push_to(urgent_, std::move(item)); }

  // Refuses further pushes; a waiting consumer gets what is left, then nullopt.
  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    if (waiter_ && empty_locked()) {
      Waiter w = std::move(*waiter_);
      waiter_.reset();
      lock.unlock();
      complete(std::move(w), std::nullopt);
    }
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    return take_locked();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size() + urgent_.size();
  }

  // Completes with the next item, or nullopt once the queue is closed and empty. One consumer only.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_pop(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(std::optional<T>)>(
        [this](auto handler) {
          // Taken before the handler's type is erased: the erased executor cannot promise not to
          // run the completion inline.
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
          Waiter w{Handler(std::move(handler)), std::move(ex)};
          std::unique_lock lock(mutex_);
          if (!empty_locked() || closed_) {
            std::optional<T> item = take_locked();
            lock.unlock();
            complete(std::move(w), std::move(item));
            return;
          }
          waiter_.emplace(std::move(w));
        },
        token);
  }

 private:
  bool push_to(std::deque<T>& lane, T item) {
    std::unique_lock lock(mutex_);
    if (closed_ || items_.size() + urgent_.size() >= capacity_) return false;
    if (waiter_) {
      Waiter w = std::move(*waiter_);
      waiter_.reset();
      lock.unlock();
      complete(std::move(w), std::optional<T>(std::move(item)));
      return true;
    }
    lane.push_back(std::move(item));
    return true;
  }

  bool empty_locked() const { return items_.empty() && urgent_.empty(); }

  std::optional<T> take_locked() {
    auto& lane = urgent_.empty() ? items_ : urgent_;
    if (lane.empty()) return std::nullopt;
    T item = std::move(lane.front());
    lane.pop_front();
    return item;
  }

  // Always posted, never run inline: a producer holding the core's lock must not resume the consumer.
  static void complete(Waiter w, std::optional<T> value) {
    auto ex = w.executor;
    boost::asio::post(ex, [h = std::move(w.handler), value = std::move(value)]() mutable {
      std::move(h)(std::move(value));
    });
  }

  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::deque<T> urgent_;
  std::optional<Waiter> waiter_;
  std::size_t capacity_;
  bool closed_ = false;
};

}  // namespace molvex_core
