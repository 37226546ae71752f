/*
 * Keeps one program per data directory and per instance name, and moves termination signals onto
 * the GLib main loop. lock_data_dir creates the directory, takes a non-blocking exclusive flock on
 * molvex.lock inside it and checks that the folder is writable. The DataDirLock it returns holds
 * the lock until it is destroyed. claim_instance binds a listening socket in the abstract
 * namespace: if that succeeds, this is the first instance, and InstanceGuard::watch accepts each
 * later start on the main loop and calls on_show. On EADDRINUSE it instead connects to the holder,
 * sends "show" and reports HandedOver. Failures come back as text for the user.
 */
#include "platform/webview/process_guard.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/webview/startup_error.hpp"

namespace molvex_platform::webview {
namespace {

// Abstract names are not NUL-terminated, so the length covers exactly the leading zero byte plus
// the name bytes: a 10-byte name gives offsetof(sun_path) + 11. A longer name is cut to
// sizeof(sun_path) - 1 bytes.
sockaddr_un abstract_address(const std::string& name, socklen_t& length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t n = std::min(name.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, name.data(), n);  // sun_path[0] = 0: the abstract namespace
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return addr;
}

}  // namespace

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::variant<std::unique_ptr<DataDirLock>, std::string> lock_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Said here: every later step would only fail with a less telling error.
  if (ec) return fmt::format("无法创建数据目录 {}：{}", dir.string(), file_error_text(ec.value()));
  const std::filesystem::path file = dir / "molvex.lock";
  // O_CLOEXEC keeps child processes from inheriting the descriptor, which would keep the flock
  // held after this process exits.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fmt::format("无法使用数据目录 {}：{}", dir.string(), file_error_text(errno));
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the other
  // process to release it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return fmt::format("数据目录 {} 已被另一个正在运行的 Molvex 使用", dir.string());
    return fmt::format("无法锁定数据目录 {}：{}", dir.string(), file_error_text(err));
  }
  // A folder that exists but cannot be written (a lock file left from an earlier start opens
  // read-write all the same when only the folder is read-only).
  if (::access(dir.c_str(), W_OK) != 0) {
    const int err = errno;
    ::close(fd);
    return fmt::format("无法使用数据目录 {}：{}", dir.string(), file_error_text(err));
  }
  return std::make_unique<DataDirLock>(fd);
}

// The watch is removed before the socket closes, so the callback can no longer run after this
// object is gone.
InstanceGuard::~InstanceGuard() {
  if (source_) g_source_remove(source_);
  if (fd_ >= 0) ::close(fd_);
}

void InstanceGuard::watch(std::function<void()> on_show) {
  on_show_ = std::move(on_show);
  // The source stays until the destructor removes it. Each readable event accepts one pending
  // connection, and a failed accept runs nothing.
  source_ = g_unix_fd_add(fd_, G_IO_IN, +[](gint fd, GIOCondition, gpointer self) -> gboolean {
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client >= 0) {
      // The message is one short word; whatever arrives, a second start means "show".
      char buf[16];
      (void)!::recv(client, buf, sizeof buf, MSG_DONTWAIT);
      ::close(client);
      auto* guard = static_cast<InstanceGuard*>(self);
      if (guard->on_show_) guard->on_show_();
    }
    return G_SOURCE_CONTINUE;
  }, this);
}

std::variant<std::unique_ptr<InstanceGuard>, HandedOver, std::string> claim_instance(const std::string& name) {
  socklen_t length = 0;
  sockaddr_un addr = abstract_address(name, length);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::string(std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0 && ::listen(fd, 8) == 0) {
    return std::make_unique<InstanceGuard>(fd);
  }
  ::close(fd);
  if (errno != EADDRINUSE) return std::string(std::strerror(errno));
  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return std::string(std::strerror(errno));
  if (::connect(client, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    const int err = errno;
    ::close(client);
    return fmt::format("无法联系正在运行的实例：{}", std::strerror(err));
  }
  (void)!::send(client, "show\n", 5, MSG_NOSIGNAL);
  ::close(client);
  return HandedOver{};
}

void watch_termination_signals(std::function<void()> on_signal) {
  // All three signal sources share this object, and it is never freed because the sources are
  // never removed.
  auto* fn = new std::function<void()>(std::move(on_signal));  // lives for the process
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    g_unix_signal_add(sig, +[](gpointer data) -> gboolean {
      (*static_cast<std::function<void()>*>(data))();
      return G_SOURCE_CONTINUE;
    }, fn);
  }
}

}  // namespace molvex_platform::webview
