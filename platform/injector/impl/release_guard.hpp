#pragma once
// The host's side of the release guard: a small process (molvex-input-guard, installed beside the
// program) started when the poster first holds a key or button. The poster tells it what it holds
// over a socket pair; when the host process dies holding something (a crash, an OOM kill, kill -9)
// the socket closes and the guard releases those keys and buttons through its own X connection.
// It never injects while the host lives: an orderly end first releases everything itself and tells
// the guard so. A watcher thread notices a guard's death as it happens (its process descriptor),
// reaps it and starts a new one with what is held then, so the host is never left unguarded while
// the viewer holds keys and only types or moves the pointer, and a change sent to the dying guard
// is not lost. Given a record folder, the guard keeps what is held there (held_input_record.hpp)
// for the next start, should it die with the host.
// Guards that something kills one after another, or that cannot work (the server's identity was
// changed or removed by a client), are not replaced at once: while none runs this process keeps
// the record itself, tries again after a growing pause, and the host's user is told once.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/base/named_thread.hpp"
#include "platform/injector/event_poster.hpp"
#include "platform/injector/held_input.hpp"

namespace molvex_platform::injector {

inline constexpr const char* kReleaseGuardProgram = "molvex-input-guard";

// A guard killed sooner than this after its start, kGuardQuickRestarts times in a row, is not
// replaced at once any more (something kills every guard): the next change of what is held
// starts one, or a try after a pause that doubles from kGuardRetryFirst up to kGuardRetryLongest.
inline constexpr std::chrono::milliseconds kGuardQuickDeath{1000};
inline constexpr int kGuardQuickRestarts = 3;
inline constexpr std::chrono::milliseconds kGuardRetryFirst{1000};
inline constexpr std::chrono::milliseconds kGuardRetryLongest{30000};

using GuardNotice = std::function<void(GuardTrouble)>;

// The guard program beside this process's executable.
std::filesystem::path release_guard_program();

class ReleaseGuard {
 public:
  // display: the X display the guard connects to (the poster's own); server_instance: the identity
  // of that display's server (x_server_instance.hpp; empty: unknown), which the guard checks and
  // writes into its record. record_folder: where the guard keeps its record (empty: none).
  // notice: told (on the guard's watcher thread) when no guard can be kept running, once until
  // one has run long enough again; it must only queue.
  ReleaseGuard(std::filesystem::path program, std::string display, std::string server_instance,
               std::filesystem::path record_folder = {}, GuardNotice notice = {});
  ~ReleaseGuard();
  ReleaseGuard(const ReleaseGuard&) = delete;
  ReleaseGuard& operator=(const ReleaseGuard&) = delete;

  // Tells the guard what is held now. A guard is started whenever something is held and none runs
  // (the first time, or after the last one was lost); when the program cannot be started at all,
  // that is logged once and the poster goes on without it.
  void update(const HeldInput& held);
  bool running() const;
  // True once after a guard found the server's identity not the one it was given: the poster, whose
  // own connection shows the server is still the same, puts it back.
  bool take_identity_lost();

 private:
  // Everything below runs under mutex_.
  bool start();
  void stop();
  bool send(const HeldInput& held);
  // The guard of `generation` has died: reap it and, if a signal ended it, start another.
  void replace_dead(std::uint64_t generation);
  // No guard runs for now (the one of `lost` died): keep the record, try again later, tell.
  void lapse(pid_t lost, GuardTrouble trouble);
  // A try after the pause, when it is due.
  void retry_if_due(std::chrono::steady_clock::time_point now);
  // Starts a guard and tells it what is held; false when none could be.
  bool start_with_held();
  // The record this process keeps while no guard runs (empty: none), written anew or removed.
  void keep_record();
  void drop_kept_record();
  void wake_watcher();
  void watch(std::stop_token stop);

  const std::filesystem::path program_;
  const std::string display_;
  const std::string server_instance_;
  const std::filesystem::path record_folder_;

  mutable std::mutex mutex_;
  HeldInput held_;  // what the poster holds now: what a new guard is told first
  int link_ = -1;
  int pidfd_ = -1;  // the guard's process descriptor; -1 where the kernel gives none
  pid_t pid_ = -1;
  std::uint64_t generation_ = 0;  // counts the guards started, so the watcher acts on the one it saw
  std::chrono::steady_clock::time_point started_at_;
  int quick_deaths_ = 0;       // guards killed soon after their start, one after another
  bool cannot_start_ = false;  // the program itself would not start: not tried again
  const GuardNotice notice_;
  bool told_ = false;                                        // of the lapse now
  std::optional<std::chrono::steady_clock::time_point> retry_at_;
  std::chrono::milliseconds retry_pause_ = kGuardRetryFirst;
  std::filesystem::path kept_record_;  // written by this process while no guard runs
  bool identity_lost_ = false;
  int wake_ = -1;              // eventfd: the watcher looks again at which guard runs, or ends
  molvex_core::NamedThread watcher_;  // started with the first guard
};

}  // namespace molvex_platform::injector
