#pragma once
// One program per data directory: an exclusive lock file in the directory, and for the default
// directory an abstract-namespace Unix socket (named by the caller after the user, the directory and
// the display), through which a second start hands over ("show") and exits.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace molvex_platform::webview {

// Holds flock(LOCK_EX) on <dir>/molvex.lock for the life of the object.
class DataDirLock {
 public:
  explicit DataDirLock(int fd) : fd_(fd) {}
  ~DataDirLock();
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

 private:
  int fd_;
};
// The lock, or the text to show when another process holds it (or it cannot be taken).
std::variant<std::unique_ptr<DataDirLock>, std::string> lock_data_dir(const std::filesystem::path& dir);

struct HandedOver {};  // another instance runs and was told to show itself
class InstanceGuard {
 public:
  explicit InstanceGuard(int fd) : fd_(fd) {}
  ~InstanceGuard();
  // Watches for second starts on the main loop; `on_show` runs on the main thread for each.
  void watch(std::function<void()> on_show);

 private:
  int fd_;
  unsigned source_ = 0;
  std::function<void()> on_show_;
};
// Binds the socket (this is the first instance) or hands over to the one that holds it.
std::variant<std::unique_ptr<InstanceGuard>, HandedOver, std::string> claim_instance(const std::string& name);

// SIGINT, SIGTERM and SIGHUP call `on_signal` on the main thread instead of ending the process.
void watch_termination_signals(std::function<void()> on_signal);

}  // namespace molvex_platform::webview
