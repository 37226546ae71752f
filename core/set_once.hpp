#pragma once
// A cell written at most once and read without the writer's cooperation afterwards.
#include <atomic>
#include <mutex>
#include <optional>

namespace molvex_core {

template <class T>
class SetOnce {
 public:
  // False (and the value dropped) when the cell already holds one.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }
  // Null until set; the value never changes once set, so the pointer stays valid for the cell's life.
  const T* get() const {
    return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace molvex_core
