#pragma once
// The worker's queue: unbounded, first in first out, one sending end (the host session) and one
// receiving end (the worker). An empty message is the stop message. Sending never blocks.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "input/input_event.hpp"

namespace molvex_input {

using QueuedInput = std::optional<InputMsg>;  // nullopt: stop

namespace detail {
struct InputQueueState {
  std::mutex mutex;
  std::condition_variable_any ready;
  std::deque<QueuedInput> items;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

class InputSender {
 public:
  InputSender() = default;
  explicit InputSender(std::shared_ptr<detail::InputQueueState> state) : state_(std::move(state)) {}
  InputSender(InputSender&&) noexcept = default;
  InputSender& operator=(InputSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~InputSender() { close(); }

  // False when the receiving end is gone (the worker has ended): the message is dropped.
  bool send(QueuedInput message);
  // Releases the sending end; the worker sees the queue closed once it has taken what is queued.
  void close();

 private:
  std::shared_ptr<detail::InputQueueState> state_;
};

class InputReceiver {
 public:
  enum class Status { message, empty, closed };

  InputReceiver() = default;
  explicit InputReceiver(std::shared_ptr<detail::InputQueueState> state) : state_(std::move(state)) {}
  InputReceiver(InputReceiver&&) noexcept = default;
  InputReceiver& operator=(InputReceiver&&) = delete;
  ~InputReceiver();

  // Waits for a message. closed: the sender is gone and nothing is queued, or stop was requested.
  Status recv(QueuedInput& out, std::stop_token stop = {});
  // Takes a message without waiting.
  Status try_recv(QueuedInput& out);

 private:
  std::shared_ptr<detail::InputQueueState> state_;
};

std::pair<InputSender, InputReceiver> make_input_queue();

}  // namespace molvex_input
