// Nothing stays pressed after the host process dies: a child process runs the input worker with the
// desktop injector (as a host session does), holds Ctrl, Shift and the left button, and is killed
// with SIGKILL; the release guard started beside it must lift all three. And the guard never
// injects while its host lives. Real X server (Xvfb from the test's wrapper); the guard program is
// copied beside this test, where the injector looks for it.
#include "input/input_worker.hpp"

#include <gtest/gtest.h>

// After the project's headers: Xlib defines macros such as Status.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/injector/event_poster.hpp"
#include "platform/injector/held_input.hpp"
#include "platform/injector/held_input_record.hpp"
#include "platform/injector/impl/release_guard.hpp"

extern char** environ;

namespace molvex_input {
namespace {

namespace inj = molvex_platform::injector;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned int kButtonMasks = Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask;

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

ServerInput server_input(Display* display) {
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

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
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

// The host: the input worker holds Ctrl, Shift and the left button, then the process sleeps until
// it is killed. Runs in a forked child of this single-threaded test process.
[[noreturn]] void hold_and_wait() {
  InputWorker worker = start_input_worker("linux", {});
  auto send = [&](InputEvent event) { worker.sender.send(InputMsg{"win", 0, 0, 1920, 1080, std::move(event)}); };
  send(MouseMove{0.5, 0.5});
  send(Key{"ControlLeft", true});
  send(Key{"ShiftLeft", true});
  send(MouseButton{0, true, 1});
  while (true) ::pause();
}

TEST(ReleaseGuardX11, NothingStaysPressedAfterTheHostIsKilled) {
  ChildProcess host;
  host.pid = ::fork();
  ASSERT_GE(host.pid, 0);
  if (host.pid == 0) hold_and_wait();

  DisplayPtr display(XOpenDisplay(nullptr));
  ASSERT_TRUE(display) << "no X display";
  const unsigned int ctrl = XKeysymToKeycode(display.get(), XK_Control_L);
  const unsigned int shift = XKeysymToKeycode(display.get(), XK_Shift_L);
  auto all_held = [&] {
    ServerInput now = server_input(display.get());
    auto has = [&](unsigned int k) { return std::find(now.keys.begin(), now.keys.end(), k) != now.keys.end(); };
    return has(ctrl) && has(shift) && (now.buttons & Button1Mask);
  };
  ASSERT_TRUE(wait_until(all_held, 20s)) << "the host never held Ctrl, Shift and the left button";

  ::kill(host.pid, SIGKILL);
  auto killed_at = Clock::now();
  host.kill_now();
  bool released = wait_until([&] { return server_input(display.get()).none(); }, 2s);
  auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed_at).count();
  ServerInput left = server_input(display.get());
  EXPECT_TRUE(released) << left.keys.size() << " keys and button mask 0x" << std::hex << left.buttons
                        << " still held 2 s after the host was killed";
  if (released) std::printf("released %lld ms after SIGKILL\n", static_cast<long long>(took_ms));
}

// The release guard a host started: the child of `host` running the guard program.
pid_t guard_of(pid_t host) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == host && state != 'Z' && std::string(inj::kReleaseGuardProgram).starts_with(comm)) {
      return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
  }
  return -1;
}

bool gone_or_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// The host: holds Ctrl, then, once told over `go`, Shift and the left button too. Forked child.
[[noreturn]] void hold_in_two_steps(int go) {
  InputWorker worker = start_input_worker("linux", {});
  auto send = [&](InputEvent event) { worker.sender.send(InputMsg{"win", 0, 0, 1920, 1080, std::move(event)}); };
  send(MouseMove{0.5, 0.5});
  send(Key{"ControlLeft", true});
  char byte = 0;
  while (::read(go, &byte, 1) < 0 && errno == EINTR) {
  }
  send(Key{"ShiftLeft", true});
  send(MouseButton{0, true, 1});
  while (true) ::pause();
}

// A guard killed while its host lives is replaced at the next change of what is held: the new one
// lifts everything when the host is killed in turn.
TEST(ReleaseGuardX11, AGuardThatDiesIsReplacedAtTheNextChange) {
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  ChildProcess host;
  host.pid = ::fork();
  ASSERT_GE(host.pid, 0);
  if (host.pid == 0) hold_in_two_steps(go[0]);
  ::close(go[0]);

  DisplayPtr display(XOpenDisplay(nullptr));
  ASSERT_TRUE(display) << "no X display";
  const unsigned int ctrl = XKeysymToKeycode(display.get(), XK_Control_L);
  const unsigned int shift = XKeysymToKeycode(display.get(), XK_Shift_L);
  auto held = [&](unsigned int k) {
    ServerInput now = server_input(display.get());
    return std::find(now.keys.begin(), now.keys.end(), k) != now.keys.end();
  };
  ASSERT_TRUE(wait_until([&] { return held(ctrl); }, 20s)) << "the host never held Ctrl";
  pid_t guard = -1;
  ASSERT_TRUE(wait_until([&] { return (guard = guard_of(host.pid)) > 0; }, 10s)) << "no guard";
  ::kill(guard, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return gone_or_zombie(guard); }, 10s));

  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  ASSERT_TRUE(wait_until([&] { return held(shift) && (server_input(display.get()).buttons & Button1Mask); }, 20s));
  host.kill_now();
  bool released = wait_until([&] { return server_input(display.get()).none(); }, 3s);
  ServerInput left = server_input(display.get());
  EXPECT_TRUE(released) << left.keys.size() << " keys and button mask 0x" << std::hex << left.buttons
                        << " still held after the guard and then the host were killed";
  if (!released) {  // for the tests after this one
    XTestFakeKeyEvent(display.get(), ctrl, False, CurrentTime);
    XTestFakeKeyEvent(display.get(), shift, False, CurrentTime);
    XTestFakeButtonEvent(display.get(), 1, False, CurrentTime);
    XSync(display.get(), False);
  }
}

// A host killed together with its guard leaves its keys held until the next start, which lifts
// what the guard recorded and nothing else: Alt, held by the user since before the host started,
// stays down.
TEST(ReleaseGuardX11, TheNextStartLiftsWhatAHostAndItsGuardLeftAndNothingElse) {
  char folder_template[] = "/tmp/molvex-guard-record-XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder_template));
  const std::filesystem::path folder = folder_template;
  DisplayPtr display(XOpenDisplay(nullptr));
  ASSERT_TRUE(display) << "no X display";
  const unsigned int alt = XKeysymToKeycode(display.get(), XK_Alt_L);
  const unsigned int ctrl = XKeysymToKeycode(display.get(), XK_Control_L);
  const unsigned int shift = XKeysymToKeycode(display.get(), XK_Shift_L);
  XTestFakeKeyEvent(display.get(), alt, True, CurrentTime);
  XSync(display.get(), False);

  ChildProcess host;
  host.pid = ::fork();
  ASSERT_GE(host.pid, 0);
  if (host.pid == 0) {
    inj::set_held_input_record_folder(folder);
    hold_and_wait();
  }
  auto recorded = [&] {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      auto record = inj::read_held_input_record(entry.path());
      if (record && record->held.keys.test(ctrl) && record->held.keys.test(shift) && record->held.buttons == 1) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until(recorded, 20s)) << "the guard never recorded Ctrl, Shift and the left button";
  pid_t guard = guard_of(host.pid);
  ASSERT_GT(guard, 0);
  ::kill(guard, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return gone_or_zombie(guard); }, 10s));
  host.kill_now();
  ServerInput left = server_input(display.get());
  EXPECT_EQ(left.keys.size(), 3u);
  EXPECT_TRUE(left.buttons & Button1Mask);

  EXPECT_EQ(inj::release_input_left_held(folder), 3u);
  ServerInput after = server_input(display.get());
  EXPECT_EQ(after.keys, std::vector<unsigned int>{alt});
  EXPECT_EQ(after.buttons, 0u);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  XTestFakeKeyEvent(display.get(), alt, False, CurrentTime);
  XTestFakeKeyEvent(display.get(), ctrl, False, CurrentTime);
  XTestFakeKeyEvent(display.get(), shift, False, CurrentTime);
  XTestFakeButtonEvent(display.get(), 1, False, CurrentTime);
  XSync(display.get(), False);
  std::filesystem::remove_all(folder);
}

// The test as the guard's host: the guard is told a key is held, the link closes while this
// process lives. The key, pressed by the test itself, must stay down: only a dead host's keys are
// the guard's to release.
TEST(ReleaseGuardX11, NeverInjectsWhileTheHostLives) {
  DisplayPtr display(XOpenDisplay(nullptr));
  ASSERT_TRUE(display) << "no X display";
  const unsigned int alt = XKeysymToKeycode(display.get(), XK_Alt_L);
  XTestFakeKeyEvent(display.get(), alt, True, CurrentTime);
  XSync(display.get(), False);

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
  const std::string program = inj::release_guard_program().string();
  const std::string pid = std::to_string(::getpid());
  std::array<char*, 4> argv{const_cast<char*>(program.c_str()), DisplayString(display.get()),
                            const_cast<char*>(pid.c_str()), nullptr};
  ChildProcess guard;
  ASSERT_EQ(posix_spawn(&guard.pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0) << program;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pair[1]);

  inj::HeldInput held;
  held.keys.set(alt);
  held.buttons = 1;
  std::array<std::uint8_t, inj::kHeldInputBytes> message{};
  inj::encode_held_input(held, message);
  ASSERT_EQ(::send(pair[0], message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
  ::close(pair[0]);

  int status = -1;
  ASSERT_TRUE(wait_until([&] { return ::waitpid(guard.pid, &status, WNOHANG) == guard.pid; }, 10s))
      << "the guard did not end after its link closed";
  guard.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ServerInput now = server_input(display.get());
  EXPECT_NE(std::find(now.keys.begin(), now.keys.end(), alt), now.keys.end()) << "the guard released a live host's key";

  XTestFakeKeyEvent(display.get(), alt, False, CurrentTime);
  XSync(display.get(), False);
}

}  // namespace
}  // namespace molvex_input
