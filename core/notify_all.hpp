#pragma once
// Wakes every current waiter and stores no permit: a waiter that starts after notify_all() waits for
// the next one.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace molvex_core {

class NotifyAll {
 public:
  void notify_all();
  // True when woken by notify_all(), false when the timeout passed first.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
};

}  // namespace molvex_core
