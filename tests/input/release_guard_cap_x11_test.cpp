// When the release guard cannot be kept running (something kills every guard as it starts, or a
// client changes or removes the X server's identity so that every new guard exits at once), the
// host keeps the record of what is held itself, tries again after a pause, and tells its user:
// the viewer holds Ctrl, Shift and the left button and only types, and after the host's death
// (kill -9) nothing stays held. Real X server (Xvfb from the test's wrapper); the guard program is
// copied beside this test, where the injector looks for it.
#include "tests/input/guard_test_support.hpp"

#include <gtest/gtest.h>

// After the project's headers: Xlib defines macros such as Status.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/injector/held_input_record.hpp"
#include "platform/injector/impl/x_server_instance.hpp"

namespace molvex_input {
namespace {

using namespace guard_testing;

// A folder for the records, removed at the end.
struct RecordFolder {
  std::filesystem::path path;
  RecordFolder() {
    char name[] = "/tmp/molvex-guard-cap-XXXXXX";
    if (::mkdtemp(name)) path = name;
  }
  ~RecordFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  // Whether a record there holds Ctrl, Shift and the left button.
  bool holds(unsigned int ctrl, unsigned int shift) const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
      auto record = inj::read_held_input_record(entry.path());
      if (record && record->held.keys.test(ctrl) && record->held.keys.test(shift) && (record->held.buttons & 1)) {
        return true;
      }
    }
    return false;
  }
};

// The test's own view of the display, which lifts whatever is still held when it ends.
struct Desktop {
  DisplayPtr display{XOpenDisplay(nullptr)};
  unsigned int ctrl = 0, shift = 0;
  Desktop() {
    if (!display) return;
    ctrl = XKeysymToKeycode(display.get(), XK_Control_L);
    shift = XKeysymToKeycode(display.get(), XK_Shift_L);
  }
  ~Desktop() {
    if (!display) return;
    ServerInput left = server_input(display.get());
    for (unsigned int k : left.keys) XTestFakeKeyEvent(display.get(), k, False, CurrentTime);
    for (unsigned int b = 1; b <= 5; ++b) {
      if (left.buttons & (Button1Mask << (b - 1))) XTestFakeButtonEvent(display.get(), b, False, CurrentTime);
    }
    XSync(display.get(), False);
  }
  bool all_held() const {
    ServerInput now = server_input(display.get());
    auto has = [&](unsigned int k) { return std::find(now.keys.begin(), now.keys.end(), k) != now.keys.end(); };
    return has(ctrl) && has(shift) && (now.buttons & Button1Mask);
  }
  std::string left_text() const {
    ServerInput left = server_input(display.get());
    char text[96];
    std::snprintf(text, sizeof text, "%zu keys and button mask 0x%x still held", left.keys.size(), left.buttons);
    return text;
  }
};

// A host holding Ctrl, Shift and the left button and typing letters, with its first guard.
void start_holding(ScriptedHost& host, const Desktop& desktop, const RecordFolder& records, pid_t& guard) {
  ASSERT_TRUE(host.start({}, records.path));
  host.tell('h');
  ASSERT_TRUE(wait_until([&] { return desktop.all_held(); }, 20s)) << "the host never held Ctrl, Shift and the left button";
  host.tell('t');
  ASSERT_TRUE(wait_until([&] { return (guard = guard_of(host.process.pid)) > 0; }, 10s)) << "no guard";
}

// Kills each guard as soon as it is there, kGuardQuickRestarts + 1 times: the last is not replaced
// at once. Each lives far less than kGuardQuickDeath (the scan of /proc takes a few milliseconds).
void kill_past_the_cap(const ScriptedHost& host, pid_t guard) {
  for (int kill = 0; kill <= inj::kGuardQuickRestarts; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill + 1));
    ::kill(guard, SIGKILL);
    if (kill == inj::kGuardQuickRestarts) break;
    pid_t next = -1;
    ASSERT_TRUE(wait_until(
        [&] {
          next = guard_of(host.process.pid);
          return next > 0 && next != guard;
        },
        10s))
        << "the killed guard was not replaced";
    guard = next;
  }
  ASSERT_TRUE(wait_until([&] { return !child_remains(guard, host.process.pid); }, 5s)) << "the last guard was not reaped";
}

enum class HostDies { after_the_next_try, before_it };

// Guards killed past the cap while the viewer only types: the host keeps the record, tells its
// user once, and starts a guard again after a pause; the host's death then leaves nothing held,
// lifted by that guard, or, when the host dies before it comes, by the next start.
TEST(ReleaseGuardCapX11, GuardsKilledPastTheCapLeaveNothingHeldAfterTheHostDies) {
  for (const HostDies when : {HostDies::after_the_next_try, HostDies::before_it}) {
    SCOPED_TRACE(when == HostDies::before_it ? "the host dies before the next try" : "the host dies after the next try");
    Desktop desktop;
    ASSERT_TRUE(desktop.display) << "no X display";
    RecordFolder records;
    ASSERT_FALSE(records.path.empty());
    ScriptedHost host;
    pid_t guard = -1;
    start_holding(host, desktop, records, guard);
    if (HasFatalFailure()) return;
    kill_past_the_cap(host, guard);
    if (HasFatalFailure()) return;
    // The dead guard's record is not taken away while no guard runs.
    EXPECT_TRUE(wait_until([&] { return records.holds(desktop.ctrl, desktop.shift); }, 10s))
        << "no record of what is held while no guard runs";
    EXPECT_TRUE(wait_until([&] { return host.told() == "0"; }, 10s))
        << "the host's user was told \"" << host.told() << "\" (0: guards killed one after another)";
    if (when == HostDies::before_it) {
      // Stopped at once, so that it cannot try again; then killed.
      ::kill(host.process.pid, SIGSTOP);
      host.process.kill_now();
      EXPECT_TRUE(desktop.all_held());
      EXPECT_EQ(inj::release_input_left_held(records.path), 3u);
    } else {
      pid_t next = -1;
      ASSERT_TRUE(wait_until(
          [&] {
            next = guard_of(host.process.pid);
            return next > 0;
          },
          inj::kGuardRetryFirst + 20s))
          << "no guard was started again";
      // It knows what is held once it has recorded it.
      ASSERT_TRUE(wait_until(
          [&] {
            std::error_code ec;
            return std::filesystem::exists(inj::held_input_record_path(records.path, next), ec);
          },
          10s));
      host.process.kill_now();
    }
    EXPECT_TRUE(wait_until([&] { return server_input(desktop.display.get()).none(); }, 3s))
        << desktop.left_text() << " after the host was killed";
  }
}

enum class IdentityChange { removed, replaced };

// A client removes or replaces the server's identity while the viewer holds keys: every new guard
// finds the identity not its host's and exits at once. The host's user is told, the host puts the
// identity back (its own connection shows the server is the same), a guard runs again after the
// pause, and the host's death leaves nothing held.
TEST(ReleaseGuardCapX11, AChangedServerIdentityIsPutBackAndTold) {
  for (const IdentityChange change : {IdentityChange::removed, IdentityChange::replaced}) {
    SCOPED_TRACE(change == IdentityChange::removed ? "identity removed" : "identity replaced");
    Desktop desktop;
    ASSERT_TRUE(desktop.display) << "no X display";
    RecordFolder records;
    ASSERT_FALSE(records.path.empty());
    ScriptedHost host;
    pid_t guard = -1;
    start_holding(host, desktop, records, guard);
    if (HasFatalFailure()) return;
    Display* d = desktop.display.get();
    const std::optional<std::string> identity = inj::read_x_server_instance(d);
    ASSERT_TRUE(identity) << "the host gave the server no identity";
    const Atom property = XInternAtom(d, inj::kServerInstanceProperty, False);
    if (change == IdentityChange::removed) {
      XDeleteProperty(d, DefaultRootWindow(d), property);
    } else {
      const std::string other(inj::kServerInstanceChars, 'a');
      XChangeProperty(d, DefaultRootWindow(d), property, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(other.data()), static_cast<int>(other.size()));
    }
    XSync(d, False);
    ::kill(guard, SIGKILL);
    EXPECT_TRUE(wait_until([&] { return host.told() == "1"; }, 20s))
        << "the host's user was told \"" << host.told() << "\" (1: the server's identity)";
    EXPECT_TRUE(wait_until([&] { return inj::read_x_server_instance(d) == identity; }, 20s))
        << "the identity was not put back";
    pid_t next = -1;
    ASSERT_TRUE(wait_until(
        [&] {
          next = guard_of(host.process.pid);
          std::error_code ec;
          return next > 0 && std::filesystem::exists(inj::held_input_record_path(records.path, next), ec);
        },
        inj::kGuardRetryFirst + 20s))
        << "no guard ran again";
    host.process.kill_now();
    EXPECT_TRUE(wait_until([&] { return server_input(d).none(); }, 3s)) << desktop.left_text() << " after the host was killed";
  }
}

}  // namespace
}  // namespace molvex_input
