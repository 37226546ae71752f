#include "platform/injector/impl/release_guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/log.hpp"
#include "platform/injector/held_input_record.hpp"

extern char** environ;

namespace molvex_platform::injector {
namespace {

constexpr std::string_view kGuardLog = "molvex_platform::injector";

// A guard reads its end closed and exits within milliseconds; one that has not by then is reaped
// by a later start or stop instead of holding up the end of the session.
constexpr auto kReapWait = std::chrono::milliseconds(250);

std::mutex unreaped_mutex;
std::vector<pid_t> unreaped;

void reap_late_guards() {
  std::lock_guard lock(unreaped_mutex);
  std::erase_if(unreaped, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

void reap(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + kReapWait;
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::lock_guard lock(unreaped_mutex);
      unreaped.push_back(pid);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

std::filesystem::path release_guard_program() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return self.parent_path() / kReleaseGuardProgram;
}

ReleaseGuard::ReleaseGuard(std::filesystem::path program, std::string display, std::string server_instance,
                           std::filesystem::path record_folder)
    : program_(std::move(program)),
      display_(std::move(display)),
      server_instance_(std::move(server_instance)),
      record_folder_(std::move(record_folder)) {}

ReleaseGuard::~ReleaseGuard() { stop(); }

void ReleaseGuard::update(const HeldInput& held) {
  if (link_ >= 0) {
    if (send(held)) return;
    // Killed, or stuck: a new guard takes over below while anything is held.
    molvex_core::log::warn(kGuardLog, "[input] 按键守护进程已失联（{}），换用新的守护进程", std::strerror(errno));
    const pid_t lost = pid_;
    stop();
    // A guard that died keeps its record; this process knows better now. (One still alive
    // removes its own when it sees the link closed.)
    if (!record_folder_.empty() && lost > 0) ::unlink(held_input_record_path(record_folder_, lost).c_str());
  }
  if (held.empty() || cannot_start_ || !start()) return;
  if (send(held)) return;
  molvex_core::log::warn(kGuardLog, "[input] 新的按键守护进程不可用（{}），进程意外退出时按住的键可能不会抬起",
                         std::strerror(errno));
  stop();
}

// Never blocks the injector and never raises SIGPIPE; a guard that stopped reading is as good as
// gone.
bool ReleaseGuard::send(const HeldInput& held) {
  std::array<std::uint8_t, kHeldInputBytes> message{};
  encode_held_input(held, message);
  return ::send(link_, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
         static_cast<ssize_t>(message.size());
}

bool ReleaseGuard::start() {
  reap_late_guards();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    molvex_core::log::warn(kGuardLog, "[input] 无法启动按键守护进程：{}", std::strerror(errno));
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Only the socket: any other descriptor it held would outlive a dead host in the guard.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A group of its own: Ctrl+C or a hang-up in the host's terminal must not end the guard before
  // the host, whose keys it may still have to release.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  const std::string program = program_.string();
  const std::string host_pid = std::to_string(::getpid());
  const std::string record_folder = record_folder_.string();
  std::array<char*, 6> argv{const_cast<char*>(program.c_str()), const_cast<char*>(display_.c_str()),
                            const_cast<char*>(host_pid.c_str()), const_cast<char*>(server_instance_.c_str()),
                            record_folder.empty() ? nullptr : const_cast<char*>(record_folder.c_str()), nullptr};
  pid_t pid = -1;
  int rc = program.empty() ? ENOENT : posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pair[1]);
  if (rc != 0) {
    ::close(pair[0]);
    molvex_core::log::warn(kGuardLog, "[input] 无法启动按键守护进程 {}：{}", program, std::strerror(rc));
    cannot_start_ = true;
    return false;
  }
  link_ = pair[0];
  pid_ = pid;
  return true;
}

void ReleaseGuard::stop() {
  if (link_ >= 0) {
    ::close(link_);
    link_ = -1;
  }
  if (pid_ > 0) {
    reap(pid_);
    pid_ = -1;
  }
  reap_late_guards();
}

}  // namespace molvex_platform::injector
