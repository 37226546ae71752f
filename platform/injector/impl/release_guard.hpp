#pragma once
// The host's side of the release guard: a small process (molvex-input-guard, installed beside the
// program) started when the poster first holds a key or button. The poster tells it what it holds
// over a socket pair; when the host process dies holding something (a crash, an OOM kill, kill -9)
// the socket closes and the guard releases those keys and buttons through its own X connection.
// It never injects while the host lives: an orderly end first releases everything itself and tells
// the guard so. A guard that dies is replaced at the next change of what is held. Given a record
// folder, the guard keeps what is held there (held_input_record.hpp) for the next start, should it
// die with the host.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "platform/injector/held_input.hpp"

namespace molvex_platform::injector {

inline constexpr const char* kReleaseGuardProgram = "molvex-input-guard";

// The guard program beside this process's executable.
std::filesystem::path release_guard_program();

class ReleaseGuard {
 public:
  // display: the X display the guard connects to (the poster's own); server_instance: the identity
  // of that display's server (x_server_instance.hpp; empty: unknown), which the guard checks and
  // writes into its record. record_folder: where the guard keeps its record (empty: none).
  ReleaseGuard(std::filesystem::path program, std::string display, std::string server_instance,
               std::filesystem::path record_folder = {});
  ~ReleaseGuard();
  ReleaseGuard(const ReleaseGuard&) = delete;
  ReleaseGuard& operator=(const ReleaseGuard&) = delete;

  // Tells the guard what is held now. A guard is started whenever something is held and none runs
  // (the first time, or after the last one was lost); when the program cannot be started at all,
  // that is logged once and the poster goes on without it.
  void update(const HeldInput& held);
  bool running() const { return link_ >= 0; }

 private:
  bool start();
  void stop();
  bool send(const HeldInput& held);

  std::filesystem::path program_;
  std::string display_;
  std::string server_instance_;
  std::filesystem::path record_folder_;
  int link_ = -1;
  pid_t pid_ = -1;
  bool cannot_start_ = false;  // the program itself would not start: not tried again
};

}  // namespace molvex_platform::injector
