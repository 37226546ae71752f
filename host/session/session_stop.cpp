/*
 * Runs each registered stop action once, on the thread that calls request() or, after the stop, on
 * the registering thread.
 */
#include "host/session/session_stop.hpp"

namespace molvex_host {

void SessionStop::request() {
  std::vector<std::function<void()>> actions;
  {
    std::lock_guard lock(mutex_);
    if (requested_.exchange(true)) return;
    actions.swap(actions_);
  }
  // Run outside the lock, so an action may itself call on_request.
  for (auto& action : actions) action();
}

void SessionStop::on_request(std::function<void()> action) {
  {
    std::lock_guard lock(mutex_);
    if (!requested_.load()) {
      actions_.push_back(std::move(action));
      return;
    }
  }
  action();
}

}  // namespace molvex_host
