// molvex-input-guard DISPLAY HOST-PID SERVER-INSTANCE [RECORD-FOLDER]: the release guard of one
// XTest poster (see platform/injector/impl/release_guard.hpp). Descriptor 0 is the host's end of a
// socket pair; each message there says what the host holds pressed now. When the host process is
// gone, whatever the last message named is released through XTest on this program's own X
// connection. SERVER-INSTANCE is the identity of the X server the host presses keys on
// (x_server_instance.hpp; empty: unknown): a server of the same display with another identity is
// not the host's, and this program then ends at once. With a record folder, the last state is also
// kept there (held_input_record.hpp) while something is held, for the next start should this
// program die with its host; it goes when the X connection dies, since the keys went with it.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/injector/held_input.hpp"
#include "platform/injector/held_input_record.hpp"
#include "platform/injector/impl/guard_exit.hpp"
#include "platform/injector/impl/x_server_instance.hpp"
#include "platform/injector/impl/xtest_release.hpp"

namespace {

namespace inj = molvex_platform::injector;
using inj::HeldInput;
using namespace std::chrono_literals;

constexpr int kLinkFd = 0;
// How often a quiet link is checked against the host's presence: a descriptor of the link that
// leaked into another process would keep it open after the host died.
constexpr int kHostCheckMs = 1000;
// The link closes a moment before the kernel hands this process to a new parent.
constexpr auto kHostGoneWait = 2s;
// Releases again what the server still shows held: a press the host wrote just before it died may
// reach the server after this program's release.
constexpr int kReleaseRounds = 3;
constexpr auto kReleaseRoundGap = 100ms;

// Exit statuses (guard_exit.hpp). The host starts a new guard after one killed by a signal, and
// tries again later after these (but for a server that is gone).
constexpr int kExitCannotWork = inj::kGuardExitCannotWork;
constexpr int kExitUsage = inj::kGuardExitUsage;
constexpr int kExitServerGone = inj::kGuardExitServerGone;
constexpr int kExitOtherServer = inj::kGuardExitOtherServer;

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The record, for the handler below: a lost X connection ends this program inside Xlib.
std::filesystem::path record_path;

// The server is gone, and every key held on it with it: a record left now would only be applied
// to the next server of this display number.
int on_server_gone(Display*) {
  if (!record_path.empty()) ::unlink(record_path.c_str());
  ::_exit(kExitServerGone);
}

struct RecordPlace {
  std::filesystem::path path;  // empty: no record kept
  const char* display_name;
  std::string server;
};

bool write_held_input_record_or_log(const RecordPlace& place, const HeldInput& held) {
  const std::filesystem::path& record = place.path;
  if (inj::write_held_input_record(record, inj::HeldInputRecord{place.display_name, place.server, held})) return true;
  std::fprintf(stderr, "molvex-input-guard: 无法写入 %s\n", record.c_str());
  return false;
}

bool host_alive(pid_t host) { return ::getppid() == host; }

// The record of what is held now, or none while nothing is.
void keep_record(const RecordPlace& place, const HeldInput& held) {
  if (place.path.empty()) return;
  if (held.empty()) {
    ::unlink(place.path.c_str());
  } else {
    (void)write_held_input_record_or_log(place, held);
  }
}

// Reads the link until the host closes it (or is found gone); the last state it sent. Events the
// server sends every client (keyboard mapping changes) are read and dropped meanwhile, so they
// never pile up in the server for this idle connection.
HeldInput follow_host(pid_t host, Display* display, const RecordPlace& record) {
  HeldInput held;
  std::array<std::uint8_t, 64> buffer{};
  while (true) {
    std::array<pollfd, 2> p{pollfd{kLinkFd, POLLIN, 0}, pollfd{ConnectionNumber(display), POLLIN, 0}};
    int ready = ::poll(p.data(), p.size(), kHostCheckMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return held;
    if (ready == 0) {
      if (!host_alive(host)) return held;
      continue;
    }
    if (p[1].revents) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
      }
    }
    if (!p[0].revents) continue;
    ssize_t n = ::recv(kLinkFd, buffer.data(), buffer.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return held;
    if (auto state = inj::decode_held_input(std::span(buffer.data(), static_cast<std::size_t>(n)))) {
      if (*state != held) keep_record(record, *state);
      held = *state;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: molvex-input-guard DISPLAY HOST-PID SERVER-INSTANCE [RECORD-FOLDER]\n");
    return kExitUsage;
  }
  const pid_t host = static_cast<pid_t>(std::strtol(argv[2], nullptr, 10));
  const std::string server = argv[3];
  Display* display = XOpenDisplay(argv[1]);
  if (!display) {
    std::fprintf(stderr, "molvex-input-guard: 无法打开 X 显示 %s\n", argv[1]);
    return kExitCannotWork;
  }
  XSetErrorHandler(ignore_x_error);
  XSetIOErrorHandler(on_server_gone);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(display);
    return kExitCannotWork;
  }
  // The host's server may have died and another taken its display number: its keys are not here.
  if (!server.empty() && inj::read_x_server_instance(display) != server) {
    std::fprintf(stderr, "molvex-input-guard: X 显示 %s 已不是被控端所在的 X 服务器\n", argv[1]);
    XCloseDisplay(display);
    return kExitOtherServer;
  }
  RecordPlace record{{}, argv[1], server};
  if (argc == 5 && argv[4][0] != '\0') record.path = inj::held_input_record_path(argv[4], ::getpid());
  record_path = record.path;

  const HeldInput held = follow_host(host, display, record);
  // An orderly end releases everything and says so before closing the link; a link closed with
  // something still held means the host died, and then only once it is really gone.
  if (!held.empty()) {
    auto deadline = std::chrono::steady_clock::now() + kHostGoneWait;
    while (host_alive(host) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (!host_alive(host)) {
      HeldInput left = held;
      for (int round = 0; round < kReleaseRounds && !left.empty(); ++round) {
        if (round > 0) std::this_thread::sleep_for(kReleaseRoundGap);
        inj::release_through_xtest(display, left);
        XSync(display, False);
        left = inj::both_held(held, inj::server_held_input(display));
      }
    }
  }
  // Released, or no longer this program's to release: the next start has nothing to lift for it.
  if (!record.path.empty()) ::unlink(record.path.c_str());
  XCloseDisplay(display);
  return 0;
}
