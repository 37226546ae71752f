#include "platform/injector/impl/release_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/base/log.hpp"
#include "platform/injector/held_input_record.hpp"
#include "platform/injector/impl/guard_exit.hpp"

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

// The guard's wait status; none when it did not end within kReapWait (it is reaped later).
std::optional<int> reap(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + kReapWait;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      std::lock_guard lock(unreaped_mutex);
      unreaped.push_back(pid);
      return std::nullopt;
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
                           std::filesystem::path record_folder, GuardNotice notice)
    : program_(std::move(program)),
      display_(std::move(display)),
      server_instance_(std::move(server_instance)),
      record_folder_(std::move(record_folder)),
      notice_(std::move(notice)) {}

ReleaseGuard::~ReleaseGuard() {
  if (watcher_.joinable()) {
    watcher_.request_stop();
    wake_watcher();
    (void)watcher_.join();
  }
  std::lock_guard lock(mutex_);
  stop();
  // The poster released what it held, or its X server is gone with the keys.
  drop_kept_record();
  if (wake_ >= 0) ::close(wake_);
}

bool ReleaseGuard::take_identity_lost() {
  std::lock_guard lock(mutex_);
  return std::exchange(identity_lost_, false);
}

bool ReleaseGuard::running() const {
  std::lock_guard lock(mutex_);
  return link_ >= 0;
}

void ReleaseGuard::update(const HeldInput& held) {
  std::lock_guard lock(mutex_);
  held_ = held;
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
  if (held.empty()) {
    drop_kept_record();
    return;
  }
  if (!cannot_start_ && start_with_held()) return;
  // Nothing guards it now: this process keeps the record for the next start.
  keep_record();
}

bool ReleaseGuard::start_with_held() {
  if (!start()) return false;
  if (send(held_)) {
    // The new guard writes its own record as it takes the state.
    drop_kept_record();
    return true;
  }
  molvex_core::log::warn(kGuardLog, "[input] 新的按键守护进程不可用（{}），进程意外退出时按住的键可能不会抬起",
                         std::strerror(errno));
  stop();
  return false;
}

void ReleaseGuard::keep_record() {
  // A record without the server's identity would never be applied.
  if (record_folder_.empty() || server_instance_.empty()) return;
  if (held_.empty()) {
    drop_kept_record();
    return;
  }
  // Named after this process, which no guard of its own can be.
  if (kept_record_.empty()) kept_record_ = held_input_record_path(record_folder_, ::getpid());
  if (!write_held_input_record(kept_record_, HeldInputRecord{display_, server_instance_, held_})) {
    molvex_core::log::warn(kGuardLog, "[input] 无法写入 {}", kept_record_.string());
  }
}

void ReleaseGuard::drop_kept_record() {
  if (kept_record_.empty()) return;
  ::unlink(kept_record_.c_str());
  kept_record_.clear();
}

// Never blocks the injector and never raises SIGPIPE; a guard that stopped reading is as good as
// gone. A send can succeed into the socket of a guard that is dying: the watcher then starts the
// next one with held_, which includes it.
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
  // Our unreaped child: the descriptor names it even once it has ended. Without one (an old
  // kernel), the watcher waits for the link's hang-up instead.
  // (Through syscall: glibc 2.36's <sys/pidfd.h> cannot be included from C++.)
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ++generation_;
  started_at_ = std::chrono::steady_clock::now();
  if (wake_ < 0) wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    molvex_core::log::warn(kGuardLog, "[input] 无法监视按键守护进程：{}", std::strerror(errno));
  } else if (!watcher_.joinable()) {
    watcher_ = molvex_core::NamedThread("molvex-guard", [this](std::stop_token stop) { watch(stop); });
  } else {
    wake_watcher();
  }
  return true;
}

void ReleaseGuard::stop() {
  if (link_ >= 0) {
    ::close(link_);
    link_ = -1;
    // The watcher lets go of its copy of the link, so that the guard reads it closed.
    wake_watcher();
  }
  if (pidfd_ >= 0) {
    ::close(pidfd_);
    pidfd_ = -1;
  }
  if (pid_ > 0) {
    (void)reap(pid_);
    pid_ = -1;
  }
  reap_late_guards();
}

void ReleaseGuard::replace_dead(std::uint64_t generation) {
  if (generation != generation_ || pid_ <= 0) return;  // already replaced or stopped
  const pid_t lost = pid_;
  const auto lived = std::chrono::steady_clock::now() - started_at_;
  ::close(link_);
  link_ = -1;
  if (pidfd_ >= 0) {
    ::close(pidfd_);
    pidfd_ = -1;
  }
  const std::optional<int> status = reap(lost);
  pid_ = -1;
  if (lived >= kGuardQuickDeath) {
    // It did its work for a while: whatever happens now is a new lapse, told anew.
    quick_deaths_ = 0;
    retry_pause_ = kGuardRetryFirst;
    told_ = false;
  }
  // A guard that exits by itself could not work (no display, no XTEST, another X server): another
  // would fare no better at once. One whose server is gone has nothing left to guard.
  if (!status || !WIFSIGNALED(*status)) {
    const int code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    molvex_core::log::warn(kGuardLog, "[input] 按键守护进程已退出（状态 {}）", code);
    if (code == kGuardExitServerGone) return;
    if (code == kGuardExitOtherServer) identity_lost_ = true;
    lapse(lost, code == kGuardExitOtherServer ? GuardTrouble::server_identity : GuardTrouble::cannot_work);
    return;
  }
  if (lived < kGuardQuickDeath) ++quick_deaths_;
  if (quick_deaths_ > kGuardQuickRestarts) {
    molvex_core::log::warn(kGuardLog, "[input] 按键守护进程接连被信号 {} 结束，{} 毫秒后或按键变化时再启动",
                           WTERMSIG(*status), retry_pause_.count());
    lapse(lost, GuardTrouble::killed_repeatedly);
    return;
  }
  molvex_core::log::warn(kGuardLog, "[input] 按键守护进程被信号 {} 结束，换用新的守护进程", WTERMSIG(*status));
  // Its record may miss the last change; the next guard writes its own.
  if (!record_folder_.empty()) ::unlink(held_input_record_path(record_folder_, lost).c_str());
  if (held_.empty() || cannot_start_) return;
  if (!start_with_held()) lapse(-1, GuardTrouble::cannot_work);
}

void ReleaseGuard::lapse(pid_t lost, GuardTrouble trouble) {
  // The dead guard's record may miss the last change: this process knows what is held now.
  if (!record_folder_.empty() && lost > 0) ::unlink(held_input_record_path(record_folder_, lost).c_str());
  keep_record();
  if (held_.empty()) return;  // the next press starts a guard
  retry_at_ = std::chrono::steady_clock::now() + retry_pause_;
  retry_pause_ = std::min(retry_pause_ * 2, kGuardRetryLongest);
  if (!told_ && notice_) {
    told_ = true;
    notice_(trouble);
  }
}

void ReleaseGuard::retry_if_due(std::chrono::steady_clock::time_point now) {
  if (!retry_at_ || now < *retry_at_) return;
  retry_at_.reset();
  if (link_ >= 0 || held_.empty() || cannot_start_) return;
  molvex_core::log::info(kGuardLog, "[input] 再次启动按键守护进程");
  if (!start_with_held()) lapse(-1, GuardTrouble::cannot_work);
}

void ReleaseGuard::wake_watcher() {
  if (wake_ < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void ReleaseGuard::watch(std::stop_token stop) {
  while (!stop.stop_requested()) {
    int watched = -1;
    std::uint64_t generation = 0;
    int timeout_ms = -1;  // until the next try, while no guard runs
    {
      std::lock_guard lock(mutex_);
      generation = generation_;
      if (retry_at_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*retry_at_ - std::chrono::steady_clock::now());
        timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
      }
      // A copy of its own: the poster may close the descriptor, and the number be reused, while
      // this thread waits on it.
      const int fd = pidfd_ >= 0 ? pidfd_ : link_;
      if (fd >= 0) watched = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
    // The process descriptor turns readable when the guard has ended, the link when its end
    // closes (the guard never writes).
    std::array<pollfd, 2> p{pollfd{wake_, POLLIN, 0}, pollfd{watched, POLLIN, 0}};
    const int ready = ::poll(p.data(), p.size(), timeout_ms);
    const bool died = ready > 0 && watched >= 0 && p[1].revents != 0;
    // At once: a copy of the link keeps the guard from reading it closed.
    if (watched >= 0) ::close(watched);
    if (ready < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (p[0].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(wake_, &count, sizeof count);
    }
    // Not while the poster goes away: it closes the link itself.
    if (stop.stop_requested()) continue;
    std::lock_guard lock(mutex_);
    if (died) replace_dead(generation);
    retry_if_due(std::chrono::steady_clock::now());
  }
}

}  // namespace molvex_platform::injector
