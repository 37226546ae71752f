#include "core/notify_all.hpp"

namespace molvex_core {

void NotifyAll::notify_all() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  cv_.notify_all();
}

bool NotifyAll::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const std::uint64_t start = generation_;
  return cv_.wait_for(lock, timeout, [&] { return generation_ != start; });
}

}  // namespace molvex_core
