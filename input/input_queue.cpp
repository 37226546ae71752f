#include "input/input_queue.hpp"

#include <algorithm>
#include <cmath>

#include "platform/injector/wheel_accumulator.hpp"

namespace molvex_input {
namespace {

// X wheel clicks of one axis: whole and partial clicks both count, as the poster may carry a
// remainder into a full click.
std::size_t wheel_clicks(double pixels) {
  double m = std::fabs(pixels);
  if (!(m > 0)) return 0;
  m = std::min(m, 1e9);  // far beyond any queue bound; keeps the cast defined
  return static_cast<std::size_t>(std::ceil(m / static_cast<double>(molvex_platform::injector::kPixelsPerWheelClick)));
}

}  // namespace

std::size_t input_weight(const InputMsg& message) {
  std::size_t bytes = message.controller_platform.size();
  std::size_t events = 1;
  if (const auto* key = std::get_if<Key>(&message.event)) {
    bytes += key->code.size();
  } else if (const auto* combo = std::get_if<Combo>(&message.event)) {
    for (const auto& code : combo->keys) bytes += code.size();
    events = std::max<std::size_t>(1, 2 * combo->keys.size());
  } else if (const auto* wheel = std::get_if<Wheel>(&message.event)) {
    events = std::max<std::size_t>(1, 2 * (wheel_clicks(wheel->dx) + wheel_clicks(wheel->dy)));
  }
  return bytes + events * kInputEventWeight;
}

InputSender::Result InputSender::send(InputMsg message) {
  if (!state_) return Result::closed;
  const std::size_t weight = input_weight(message);
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive || state_->stopped) return Result::closed;
    auto& items = state_->items;
    if (std::holds_alternative<MouseMove>(message.event) && !items.empty() &&
        std::holds_alternative<MouseMove>(items.back().first.event)) {
      // Same weight class: a move replaces the move it would wait behind.
      state_->weight = state_->weight - items.back().second + weight;
      items.back() = {std::move(message), weight};
      return Result::sent;
    }
    if (items.size() >= kMaxQueuedInputs || state_->weight + weight > kMaxQueuedInputWeight) return Result::full;
    state_->weight += weight;
    items.emplace_back(std::move(message), weight);
  }
  state_->ready.notify_one();
  return Result::sent;
}

namespace {

void halt_queue(detail::InputQueueState& state) {
  {
    std::lock_guard lock(state.mutex);
    state.stopped = true;
    state.items.clear();
    state.weight = 0;
  }
  state.ready.notify_all();
}

}  // namespace

bool InputSender::stop(std::chrono::milliseconds wait) {
  if (!state_) return true;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stop_waited) return true;
  }
  // The queue halts first: the worker takes no further message, so the handling lock, which it
  // holds while injecting one, comes free once the message in hand is done. (Waiting first let the
  // worker take message after message of a backlog under the lock meanwhile, as the lock is not
  // fair.) A desktop that hangs is not waited for beyond `wait`.
  halt_queue(*state_);
  std::unique_lock handling(state_->handling, std::defer_lock);
  const bool idle = handling.try_lock_for(wait);
  {
    std::lock_guard lock(state_->mutex);
    state_->stop_waited = true;
  }
  return idle;
}

std::function<void()> InputSender::halter() const {
  return [state = state_] {
    if (state) halt_queue(*state);
  };
}

void InputSender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
  }
  state_->ready.notify_all();
  state_.reset();
}

InputReceiver::~InputReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  state_->items.clear();
  state_->weight = 0;
}

InputReceiver::Status InputReceiver::recv(InputMsg& out, std::unique_lock<std::timed_mutex>& handling,
                                          std::stop_token stop) {
  if (handling.owns_lock()) handling.unlock();
  if (!state_) return Status::closed;
  std::unique_lock lock(state_->mutex);
  auto ready = [&] { return state_->stopped || !state_->items.empty() || !state_->sender_alive; };
  state_->ready.wait(lock, stop, ready);
  if (stop.stop_requested() || state_->stopped || state_->items.empty()) return Status::closed;
  // The handling lock is taken before the queue's (as stop does), so a stop that came meanwhile
  // is seen below and the message is not taken.
  lock.unlock();
  handling = std::unique_lock(state_->handling);
  lock.lock();
  if (stop.stop_requested() || state_->stopped || state_->items.empty()) {
    handling.unlock();
    return Status::closed;
  }
  out = std::move(state_->items.front().first);
  state_->weight -= state_->items.front().second;
  state_->items.pop_front();
  return Status::message;
}

InputReceiver::Status InputReceiver::try_recv(InputMsg& out) {
  if (!state_) return Status::closed;
  std::lock_guard lock(state_->mutex);
  if (state_->items.empty()) return state_->sender_alive && !state_->stopped ? Status::empty : Status::closed;
  out = std::move(state_->items.front().first);
  state_->weight -= state_->items.front().second;
  state_->items.pop_front();
  return Status::message;
}

std::pair<InputSender, InputReceiver> make_input_queue() {
  auto state = std::make_shared<detail::InputQueueState>();
  return {InputSender(state), InputReceiver(state)};
}

}  // namespace molvex_input
