#pragma once
// The host's side of the release guard: a small process (molvex-input-guard, installed beside the
// program) started when the poster first holds a key or button. The poster tells it what it holds
// over a socket pair; when the host process dies holding something (a crash, an OOM kill, kill -9)
// the socket closes and the guard releases those keys and buttons through its own X connection.
// It never injects while the host lives: an orderly end first releases everything itself and tells
// the guard so.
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
  // display: the X display the guard connects to (the poster's own).
  ReleaseGuard(std::filesystem::path program, std::string display);
  ~ReleaseGuard();
  ReleaseGuard(const ReleaseGuard&) = delete;
  ReleaseGuard& operator=(const ReleaseGuard&) = delete;

  // Tells the guard what is held now. The first time something is held the guard is started; when
  // it cannot be, or has gone, that is logged once and the poster goes on without it.
  void update(const HeldInput& held);
  bool running() const { return link_ >= 0; }

 private:
  bool start();
  void stop();

  std::filesystem::path program_;
  std::string display_;
  int link_ = -1;
  pid_t pid_ = -1;
  bool failed_ = false;
};

}  // namespace molvex_platform::injector
