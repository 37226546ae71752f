#include "input/input_queue.hpp"

namespace molvex_input {

bool InputSender::send(QueuedInput message) {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->items.push_back(std::move(message));
  }
  state_->ready.notify_one();
  return true;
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
}

InputReceiver::Status InputReceiver::recv(QueuedInput& out, std::stop_token stop) {
  if (!state_) return Status::closed;
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, stop, [&] { return !state_->items.empty() || !state_->sender_alive; });
  if (state_->items.empty()) return Status::closed;
  out = std::move(state_->items.front());
  state_->items.pop_front();
  return Status::message;
}

InputReceiver::Status InputReceiver::try_recv(QueuedInput& out) {
  if (!state_) return Status::closed;
  std::lock_guard lock(state_->mutex);
  if (state_->items.empty()) return state_->sender_alive ? Status::empty : Status::closed;
  out = std::move(state_->items.front());
  state_->items.pop_front();
  return Status::message;
}

std::pair<InputSender, InputReceiver> make_input_queue() {
  auto state = std::make_shared<detail::InputQueueState>();
  return {InputSender(state), InputReceiver(state)};
}

}  // namespace molvex_input
