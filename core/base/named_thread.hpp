#pragma once
// Spawns our named worker threads. The body runs inside a guard: a panic ends only that thread, and
// its text is kept for whoever joins it (the host session's watchdog reads it).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace molvex_core {

class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(std::string name, std::function<void(std::stop_token)> body);
  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&&) noexcept;
  ~NamedThread();  // requests stop and joins

  const std::string& name() const { return name_; }
  bool joinable() const { return thread_.joinable(); }
  void request_stop() { thread_.request_stop(); }
  // Joins and returns the panic text when the body ended by a panic.
  std::optional<std::string> join();
  // Waits at most `limit` for the body to end, then joins; a body still running is let go
  // (detached) and false returned. The caller has asked it to stop and can wait no longer.
  bool join_for(std::chrono::milliseconds limit);

 private:
  std::string name_;
  struct Finished {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<std::optional<std::string>> panic_text_;
  std::shared_ptr<Finished> finished_;
  std::jthread thread_;
};

}  // namespace molvex_core
