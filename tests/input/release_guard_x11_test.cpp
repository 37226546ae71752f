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
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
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
#include <cstring>
#include <ctime>
#include <optional>
#include <filesystem>
#include <thread>

#include "platform/injector/event_poster.hpp"
#include "platform/injector/held_input.hpp"
#include "platform/injector/held_input_record.hpp"
#include "platform/injector/impl/release_guard.hpp"
#include "platform/injector/impl/x_server_instance.hpp"
#include "tests/input/guard_test_support.hpp"

extern char** environ;

namespace molvex_input {
namespace {

namespace inj = molvex_platform::injector;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using namespace guard_testing;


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

// A guard killed while its host lives is replaced, and the next change of what is held reaches the
// new one: it lifts everything when the host is killed in turn.
TEST(ReleaseGuardX11, AGuardThatDiesIsReplacedAndFollowsLaterChanges) {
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
  // Both at once: the host, stopped, cannot replace its guard.
  ::kill(host.pid, SIGSTOP);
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


// Milliseconds after boot, on the clock of /proc's start times.
double boot_ms_now() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// A guard killed while the viewer holds Ctrl, Shift and the left button and only types letters and
// moves the pointer (nothing held changes) is replaced at once and reaped, and the new guard knows
// what is held now: also a modifier pressed right after the kill, which may have gone to the dying
// guard. When the host then dies, nothing stays pressed. The time from each kill to the new guard
// is printed; the goal is 100 ms.
TEST(ReleaseGuardX11, AKilledGuardIsReplacedAtOnceWithWhatIsHeldNow) {
  DisplayPtr display(XOpenDisplay(nullptr));
  ASSERT_TRUE(display) << "no X display";
  const unsigned int ctrl = XKeysymToKeycode(display.get(), XK_Control_L);
  const unsigned int shift = XKeysymToKeycode(display.get(), XK_Shift_L);
  auto held = [&](unsigned int k) {
    ServerInput now = server_input(display.get());
    return std::find(now.keys.begin(), now.keys.end(), k) != now.keys.end();
  };
  // Whatever happens, nothing stays held for the tests after this one.
  struct ReleaseAtEnd {
    Display* display;
    ~ReleaseAtEnd() {
      ServerInput left = server_input(display);
      for (unsigned int k : left.keys) XTestFakeKeyEvent(display, k, False, CurrentTime);
      for (unsigned int b = 1; b <= 5; ++b) {
        if (left.buttons & (Button1Mask << (b - 1))) XTestFakeButtonEvent(display, b, False, CurrentTime);
      }
      XSync(display, False);
    }
  } release_at_end{display.get()};
  ScriptedHost host;
  ASSERT_TRUE(host.start());
  host.tell('h');
  ASSERT_TRUE(wait_until([&] { return held(ctrl) && held(shift) && (server_input(display.get()).buttons & Button1Mask); },
                         20s))
      << "the host never held Ctrl, Shift and the left button";
  host.tell('t');
  pid_t guard = -1;
  ASSERT_TRUE(wait_until([&] { return (guard = guard_of(host.process.pid)) > 0; }, 10s)) << "no guard";

  struct Round {
    const char* what;
    bool change_after_kill;
  };
  const std::array<Round, 5> rounds{{{"letters only", false},
                                     {"letters only", false},
                                     {"a modifier pressed right after the kill", true},
                                     {"a modifier pressed right after the kill", true},
                                     {"a modifier pressed right after the kill", true}}};
  std::vector<double> replaced_ms;
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.what);
    ::kill(guard, SIGKILL);
    const double killed_at_ms = boot_ms_now();
    if (round.change_after_kill) host.tell('m');
    pid_t next = -1;
    ASSERT_TRUE(wait_until(
        [&] {
          next = guard_of(host.process.pid);
          return next > 0 && next != guard;
        },
        10s))
        << "the killed guard was not replaced";
    // When the new guard was started, from its own start time: the scan of /proc is slow here.
    if (auto stat = process_stat(next)) {
      const double started_ms = static_cast<double>(stat->start_ticks) * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
      replaced_ms.push_back(std::max(0.0, started_ms - killed_at_ms));
    }
    EXPECT_TRUE(wait_until([&] { return !child_remains(guard, host.process.pid); }, 5s))
        << "the killed guard was not reaped";
    guard = next;
    // Guards killed one after another right after their start are not replaced for ever: each
    // here lives long enough to count as an ordinary guard.
    std::this_thread::sleep_for(inj::kGuardQuickDeath + 100ms);
  }
  std::printf("killed guards replaced after (ms, in steps of %ld ms):", 1000 / ::sysconf(_SC_CLK_TCK));
  for (double ms : replaced_ms) std::printf(" %.0f", ms);
  std::printf("\n");

  host.process.kill_now();
  bool released = wait_until([&] { return server_input(display.get()).none(); }, 3s);
  ServerInput left = server_input(display.get());
  EXPECT_TRUE(released) << left.keys.size() << " keys and button mask 0x" << std::hex << left.buttons
                        << " still held after the host was killed";
}

// An Xvfb of the test's own, for the tests that end an X server.
struct PrivateXServer {
  ChildProcess process;
  int number = -1;
  std::string name() const { return ":" + std::to_string(number); }

  // `wanted` < 0: the server picks a free display number.
  bool start(int wanted = -1) {
    int numbers[2];
    if (::pipe(numbers) != 0) return false;
    const std::string displayfd = std::to_string(numbers[1]);
    const std::string fixed = ":" + std::to_string(wanted);
    std::vector<std::string> args{"Xvfb"};
    if (wanted < 0) {
      args.insert(args.end(), {"-displayfd", displayfd});
    } else {
      args.push_back(fixed);
    }
    // -nopn: a server that cannot have every socket of a number (another namespace's server may
    // hold its abstract socket, where clients connect first) takes the next free number, or ends.
    args.insert(args.end(), {"-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset", "-nopn"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, numbers[0]);
    int rc = posix_spawnp(&process.pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(numbers[1]);
    if (rc != 0) {
      process.pid = -1;
      ::close(numbers[0]);
      return false;
    }
    if (wanted < 0) {
      // The number, then a newline in a write of its own: a pipe closed before it ends the server.
      std::string text;
      const auto deadline = Clock::now() + 20s;
      while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd p{numbers[0], POLLIN, 0};
        char chunk[16];
        ssize_t n = ::poll(&p, 1, 100) > 0 ? ::read(numbers[0], chunk, sizeof chunk) : 0;
        if (p.revents && n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      }
      ::close(numbers[0]);
      if (text.find('\n') == std::string::npos) return false;
      number = std::atoi(text.c_str());
      return true;
    }
    ::close(numbers[0]);
    number = wanted;
    // Ready once it takes a connection; one that ended found the number taken.
    bool ended = false;
    wait_until(
        [&] {
          if (::waitpid(process.pid, nullptr, WNOHANG) != 0) return ended = true;
          Display* d = XOpenDisplay(name().c_str());
          if (d) XCloseDisplay(d);
          return d != nullptr;
        },
        20s);
    if (ended) process.pid = -1;
    return !ended;
  }
};

// A host killed together with its X server (an X crash, a forced logout) leaves a record the guard
// could not act on, or none; either way the next start, on the next server of the same display
// number, must not lift anything there: the user's Ctrl, held on the new server, stays down. When
// the server dies first the guard removes its record itself.
enum class ServerEnd { guard_and_host_then_server, server_first };

// One run of the test below; `retry` when another server took the display number meanwhile.
void start_on_the_next_server(ServerEnd end, bool& retry) {
  retry = false;
  char folder_template[] = "/tmp/molvex-guard-record-XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder_template));
  const std::filesystem::path folder = folder_template;
  struct RemoveFolder {
    std::filesystem::path path;
    ~RemoveFolder() { std::filesystem::remove_all(path); }
  } remove_folder{folder};
  PrivateXServer first;
  ASSERT_TRUE(first.start()) << "no Xvfb";
  DisplayPtr watch(XOpenDisplay(first.name().c_str()));
  ASSERT_TRUE(watch) << "cannot connect to " << first.name();
  const unsigned int ctrl = XKeysymToKeycode(watch.get(), XK_Control_L);

  ScriptedHost host;
  ASSERT_TRUE(host.start(first.name(), folder));
  host.tell('h');
  auto recorded = [&] {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      auto record = inj::read_held_input_record(entry.path());
      if (record && record->held.keys.test(ctrl) && record->held.buttons == 1) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until(recorded, 20s)) << "the guard never recorded Ctrl and the left button";
  const pid_t guard = guard_of(host.process.pid);
  ASSERT_GT(guard, 0);
  watch.reset();
  if (end == ServerEnd::guard_and_host_then_server) {
    // Both at once, as at a forced logout: the host, stopped, cannot replace its guard.
    ::kill(host.process.pid, SIGSTOP);
    ::kill(guard, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return gone_or_zombie(guard); }, 10s));
    host.process.kill_now();
    first.process.kill_now();
  } else {
    first.process.kill_now();
    EXPECT_TRUE(wait_until([&] { return std::filesystem::is_empty(folder); }, 10s))
        << "the guard kept its record after its X server died";
    host.process.kill_now();
  }

  PrivateXServer next;
  if (!next.start(first.number)) {
    retry = true;
    return;
  }
  DisplayPtr user(XOpenDisplay(next.name().c_str()));
  ASSERT_TRUE(user);
  XTestFakeKeyEvent(user.get(), ctrl, True, CurrentTime);
  XSync(user.get(), False);

  const std::string own_display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  ::setenv("DISPLAY", next.name().c_str(), 1);
  EXPECT_EQ(inj::release_input_left_held(folder), 0u);
  ::setenv("DISPLAY", own_display.c_str(), 1);
  ServerInput now = server_input(user.get());
  EXPECT_EQ(now.keys, std::vector<unsigned int>{ctrl}) << "the start lifted the user's Ctrl on the new server";
  EXPECT_TRUE(std::filesystem::is_empty(folder)) << "a record of the old server was kept";
}

// A host killed together with its X server (an X crash, a forced logout) leaves a record the guard
// could not act on, or none; either way the next start, on the next server of the same display
// number, must not lift anything there: the user's Ctrl, held on the new server, stays down. When
// the server dies first the guard removes its record itself.
TEST(ReleaseGuardX11, ARecordOfAnotherXServerIsLeftUnapplied) {
  for (ServerEnd end : {ServerEnd::guard_and_host_then_server, ServerEnd::server_first}) {
    SCOPED_TRACE(end == ServerEnd::server_first ? "the server ended first" : "the guard and the host ended first");
    bool retry = true;
    for (int attempt = 0; attempt < 3 && retry && !HasFatalFailure(); ++attempt) start_on_the_next_server(end, retry);
    if (HasFatalFailure()) return;
    EXPECT_FALSE(retry) << "the display number was taken by another server each time";
  }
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
  std::string server = inj::x_server_instance(display.get()).value_or("");
  std::array<char*, 5> argv{const_cast<char*>(program.c_str()), DisplayString(display.get()),
                            const_cast<char*>(pid.c_str()), server.data(), nullptr};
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
