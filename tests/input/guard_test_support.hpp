#pragma once
// What the release guard's X tests share: what the server shows held, waiting, children the test
// started, the guard a host started (read from /proc), and a scripted host process.
#include <gtest/gtest.h>

#include "input/input_worker.hpp"
#include "platform/injector/event_poster.hpp"
#include "platform/injector/impl/release_guard.hpp"

// After the project's headers: Xlib defines macros such as Status.
#include <X11/Xlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace molvex_input::guard_testing {

namespace inj = molvex_platform::injector;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr unsigned int kButtonMasks = Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask;

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// What the server shows held: keycodes down and the pointer's button mask.
struct ServerInput {
  std::vector<unsigned int> keys;
  unsigned int buttons = 0;
  bool none() const { return keys.empty() && buttons == 0; }
};

inline ServerInput server_input(Display* display) {
  ServerInput out;
  char keymap[32] = {};
  XQueryKeymap(display, keymap);
  for (unsigned int k = 0; k < 256; ++k) {
    if (keymap[k / 8] & (1 << (k % 8))) out.keys.push_back(k);
  }
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &mask);
  out.buttons = mask & kButtonMasks;
  return out;
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Kills and reaps a child the test started, whatever happens in the test.
struct ChildProcess {
  pid_t pid = -1;
  ~ChildProcess() { kill_now(); }
  void kill_now() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// What /proc says of a process; none once it has been reaped. Plain reads: the tests scan /proc
// every few milliseconds on a loaded machine.
struct ProcessStat {
  std::string comm;
  char state = 0;
  pid_t parent = 0;
  unsigned long long start_ticks = 0;  // clock ticks after boot
};

inline std::optional<ProcessStat> process_stat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[1024];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  // pid (comm) state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority nice num_threads itrealvalue starttime ...
  const char* open = std::strchr(text, '(');
  const char* close = std::strrchr(text, ')');
  if (!open || !close || close < open) return std::nullopt;
  ProcessStat stat;
  stat.comm.assign(open + 1, close);
  int parent = 0;
  if (std::sscanf(close + 1, " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &stat.state, &parent, &stat.start_ticks) != 3) {
    return std::nullopt;
  }
  stat.parent = parent;
  return stat;
}

// The release guard a host started: the child of `host` running the guard program.
inline pid_t guard_of(pid_t host) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return -1;
  pid_t found = -1;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    auto stat = process_stat(static_cast<pid_t>(pid));
    if (stat && stat->parent == host && stat->state != 'Z' &&
        std::string(inj::kReleaseGuardProgram).starts_with(stat->comm)) {
      found = static_cast<pid_t>(pid);
      break;
    }
  }
  ::closedir(proc);
  return found;
}

inline bool gone_or_zombie(pid_t pid) {
  auto stat = process_stat(pid);
  return !stat || stat->state == 'Z';
}

// The host for the tests below: runs the input worker and acts on one command byte at a time from
// `commands`: 'h' holds Ctrl, Shift and the left button; 't' starts typing letters and moving the
// pointer every few milliseconds, which changes nothing held; 'm' presses the next of a few
// modifiers (a change of what is held). Forked child; `display` empty: the test's own. Each notice
// its guards give the host's user is written to `notices` (one byte, the trouble's number).
[[noreturn]] inline void scripted_host(int commands, const std::string& display, const std::filesystem::path& records,
                                      int notices = -1) {
  if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
  if (!records.empty()) inj::set_held_input_record_folder(records);
  if (notices >= 0) {
    inj::set_input_guard_notice([notices](inj::GuardTrouble trouble) {
      const char byte = static_cast<char>('0' + static_cast<int>(trouble));
      (void)!::write(notices, &byte, 1);
    });
  }
  InputWorker worker = start_input_worker("linux", {});
  auto send = [&](InputEvent event) { worker.sender.send(InputMsg{"win", 0, 0, 1920, 1080, std::move(event)}); };
  send(MouseMove{0.5, 0.5});
  static constexpr std::array<const char*, 5> kModifiers{"AltLeft", "MetaLeft", "AltRight", "ControlRight",
                                                         "ShiftRight"};
  std::size_t next_modifier = 0;
  bool typing = false;
  unsigned int step = 0;
  while (true) {
    pollfd p{commands, POLLIN, 0};
    if (::poll(&p, 1, typing ? 4 : -1) > 0) {
      char command = 0;
      if (::read(commands, &command, 1) != 1) command = 0;
      if (command == 'h') {
        send(Key{"ControlLeft", true});
        send(Key{"ShiftLeft", true});
        send(MouseButton{0, true, 1});
      } else if (command == 't') {
        typing = true;
      } else if (command == 'm' && next_modifier < kModifiers.size()) {
        send(Key{kModifiers[next_modifier++], true});
      }
    }
    if (typing) {
      ++step;
      send(Key{"KeyA", true});
      send(Key{"KeyA", false});
      send(MouseMove{0.3 + 0.001 * (step % 100), 0.4});
    }
  }
}

// A running host, its command pipe and the keys it uses, on the test's display.
struct ScriptedHost {
  ChildProcess process;
  int commands = -1;
  int notices = -1;  // the reading end of the host's notices
  ~ScriptedHost() {
    if (commands >= 0) ::close(commands);
    if (notices >= 0) ::close(notices);
  }
  bool start(const std::string& display = {}, const std::filesystem::path& records = {}) {
    int pipe_ends[2], notice_ends[2];
    if (::pipe(pipe_ends) != 0) return false;
    if (::pipe2(notice_ends, O_NONBLOCK) != 0) return false;
    process.pid = ::fork();
    if (process.pid < 0) return false;
    if (process.pid == 0) {
      ::close(pipe_ends[1]);
      ::close(notice_ends[0]);
      scripted_host(pipe_ends[0], display, records, notice_ends[1]);
    }
    ::close(pipe_ends[0]);
    ::close(notice_ends[1]);
    commands = pipe_ends[1];
    notices = notice_ends[0];
    return true;
  }
  void tell(char command) const { ASSERT_EQ(::write(commands, &command, 1), 1); }
  // The notices given so far, as the troubles' numbers ("0" killed_repeatedly, ...).
  std::string told() {
    std::string out;
    char buffer[64];
    for (ssize_t n; (n = ::read(notices, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    told_ += out;
    return told_;
  }

 private:
  std::string told_;
};

// Whether `pid` is still a zombie or a live child of `parent` (a dead child must be reaped).
inline bool child_remains(pid_t pid, pid_t parent) {
  auto stat = process_stat(pid);
  return stat && stat->parent == parent;
}

}  // namespace molvex_input::guard_testing
