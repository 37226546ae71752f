#pragma once
// The worker's queue: first in first out, one sending end (the host session) and one receiving end
// (the worker). The viewer fills it, so it is bounded by count and by weight (bytes, plus the
// desktop events a message turns into); what does not fit is dropped. A pointer move queued behind
// another move replaces it: only the newest position matters. Stopping drops everything waiting
// and waits for the message being injected, so nothing queued acts after the stop.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "input/input_event.hpp"

namespace molvex_input {

inline constexpr std::size_t kMaxQueuedInputs = 512;
inline constexpr std::size_t kMaxQueuedInputWeight = 256 * 1024;
// The weight of one desktop event; also the least a message weighs, whatever its size.
inline constexpr std::size_t kInputEventWeight = 64;
// How long a stop waits for the message being injected before it gives up on it.
inline constexpr std::chrono::milliseconds kInputStopWait{1000};

// The bytes of a message's texts plus kInputEventWeight per desktop event it becomes (a combo two
// per key, a wheel two per X wheel click), at least kInputEventWeight.
std::size_t input_weight(const InputMsg& message);

namespace detail {
struct InputQueueState {
  std::mutex mutex;
  std::condition_variable_any ready;
  std::deque<std::pair<InputMsg, std::size_t>> items;  // with each message's weight
  std::size_t weight = 0;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool stopped = false;       // nothing queued is taken and nothing sent is queued
  bool stop_waited = false;   // a stop has waited for the message being injected
  // Held by the worker while it injects one message, so that a stop can wait for it.
  std::timed_mutex handling;
};
}  // namespace detail

class InputSender {
 public:
  enum class Result { sent, full, closed };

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

  // closed: the worker has ended or was stopped; full: the queue is at its bound. Either way the
  // message is dropped. Never blocks.
  Result send(InputMsg message);
  // Drops everything waiting, refuses every later message, ends the worker's wait, and waits (at
  // most `wait`) until the message being injected is done. False when that wait ran out.
  bool stop(std::chrono::milliseconds wait = kInputStopWait);
  // What halts the queue from any thread, also once this sender is gone: everything waiting is
  // dropped and every later message refused at once, without waiting for the message being
  // injected (a later stop still waits for it).
  std::function<void()> halter() const;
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

  // Waits for a message and takes it with `handling` locked: the caller keeps the lock while it
  // injects the message. closed: stopped, the sender is gone and nothing is queued, or `stop` was
  // requested.
  Status recv(InputMsg& out, std::unique_lock<std::timed_mutex>& handling, std::stop_token stop = {});
  // Takes a message without waiting (and without the handling lock).
  Status try_recv(InputMsg& out);

 private:
  std::shared_ptr<detail::InputQueueState> state_;
};

std::pair<InputSender, InputReceiver> make_input_queue();

}  // namespace molvex_input
