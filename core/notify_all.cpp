/*
 * Wakes both kinds of waiter: blocking ones wait on cv_ for generation_ to pass their ticket, and
 * async ones stay in the shared list until notify_all swaps them out or their timer removes them.
 */
#include "core/notify_all.hpp"

namespace molvex_core {

void NotifyAll::notify_all() {
  std::list<std::shared_ptr<AsyncWaiter>> woken;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  {
    std::lock_guard lock(async_->mutex);
    // Taking the whole list and clearing listed lets each handler be finished outside the list's
    // lock.
    woken.swap(async_->waiters);
    for (auto& w : woken) w->listed = false;
  }
  cv_.notify_all();
  for (auto& w : woken) finish(*w, true);
}

bool NotifyAll::wait_for(std::chrono::milliseconds timeout) { return wait_since(ticket(), timeout); }

std::uint64_t NotifyAll::ticket() {
  std::lock_guard lock(mutex_);
  return generation_;
}

bool NotifyAll::wait_since(std::uint64_t ticket, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return generation_ != ticket; });
}

void NotifyAll::finish(AsyncWaiter& waiter, bool woken) {
  std::optional<boost::asio::any_completion_handler<void(bool)>> handler;
  {
    std::lock_guard lock(waiter.mutex);
    handler.swap(waiter.handler);  // the first of wake and timeout completes it
  }
  // Empty when the other of wake and timeout already completed this waiter.
  if (!handler) return;
  boost::asio::post(waiter.executor, [h = std::move(*handler), woken]() mutable { std::move(h)(woken); });
}

}  // namespace molvex_core
