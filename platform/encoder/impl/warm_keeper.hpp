#pragma once
// One costly thing kept after use for a while (an encoder with its memory already in place), with
// the shape it was made for: the next user of the same shape takes it instead of making another.
// One at a time; dropped after `keep` by a thread of its own, at once when another is kept, or
// when a user of another shape asks. Dropping (which may join threads) never runs under the lock.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "core/base/named_thread.hpp"

namespace molvex_platform::encoder {

// Handle: movable, false when empty, releases what it holds when destroyed (a unique_ptr).
template <class Handle, class Shape>
class WarmKeeper {
 public:
  explicit WarmKeeper(std::chrono::steady_clock::duration keep) : keep_(keep) {}
  WarmKeeper(const WarmKeeper&) = delete;
  WarmKeeper& operator=(const WarmKeeper&) = delete;

  void keep(Handle handle, Shape shape) {
    Handle dropped;
    {
      std::lock_guard lock(mutex_);
      dropped = std::exchange(held_, std::move(handle));
      shape_ = std::move(shape);
      until_ = std::chrono::steady_clock::now() + keep_;
      // Named for itself: it is started by whichever thread keeps the first one, and outlives it.
      if (!reaper_.joinable()) reaper_ = molvex_core::NamedThread("molvex-warm", [this](std::stop_token stop) { reap(stop); });
    }
    changed_.notify_all();
  }

  // The one kept when it has this shape and its time is not over, else empty; whatever was kept is
  // no longer kept either way.
  Handle take(const Shape& shape) {
    Handle kept;
    bool fits = false;
    {
      std::lock_guard lock(mutex_);
      kept = std::move(held_);
      held_ = Handle{};
      fits = kept && shape_ && *shape_ == shape && std::chrono::steady_clock::now() < until_;
    }
    if (!fits) kept = Handle{};  // dropped here, not under the lock
    return kept;
  }

  bool holds() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(held_);
  }

 private:
  void reap(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      if (!held_) {
        changed_.wait(lock, stop, [&] { return static_cast<bool>(held_); });
        continue;
      }
      const auto until = until_;
      // Woken early by a take (nothing held) or by a newer keep (a later deadline): look again.
      if (changed_.wait_until(lock, stop, until, [&] { return !held_ || until_ != until; })) continue;
      if (stop.stop_requested()) break;
      if (std::chrono::steady_clock::now() >= until_) {
        Handle expired = std::move(held_);
        held_ = Handle{};
        lock.unlock();
        expired = Handle{};
        lock.lock();
      }
    }
  }

  const std::chrono::steady_clock::duration keep_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  Handle held_{};
  std::optional<Shape> shape_;
  std::chrono::steady_clock::time_point until_{};
  molvex_core::NamedThread reaper_;  // last: stopped and joined before the rest goes
};

}  // namespace molvex_platform::encoder
