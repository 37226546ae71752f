#pragma once
// Spawns our named worker threads. The body runs inside a guard: a panic ends only that thread, and
// its text is kept for whoever joins it (the host session's watchdog reads it).
#include <functional>
#include <memory>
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

 private:
  std::string name_;
  std::shared_ptr<std::optional<std::string>> panic_text_;
  std::jthread thread_;
};

}  // namespace molvex_core
