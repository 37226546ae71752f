#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>

#include <ctime>

#include "platform/cursor/cursor.hpp"
#include "platform/xdisplay/x_connection.hpp"

namespace molvex_platform::cursor {

namespace {

class X11CursorWatch final : public CursorWatch {
 public:
  static std::unique_ptr<X11CursorWatch> open(const std::string& name) {
    auto connection = xdisplay::XConnection::open(name, nullptr);
    if (!connection) return nullptr;
    Display* dpy = connection->get();
    int xi_opcode = 0, event = 0, error = 0, fixes_event = 0, fixes_error = 0;
    if (!XQueryExtension(dpy, "XInputExtension", &xi_opcode, &event, &error)) return nullptr;
    int major = 2, minor = 0;
    if (XIQueryVersion(dpy, &major, &minor) != Success) return nullptr;
    if (!XFixesQueryExtension(dpy, &fixes_event, &fixes_error)) return nullptr;
    // Raw motion of every master pointer reaches the root window whatever window the pointer is
    // over and whoever grabbed it; the cursor notes say when the cursor shown changes.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
    auto trapped = connection->trap_errors([&] {
      XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
      XFixesSelectCursorInput(dpy, DefaultRootWindow(dpy), XFixesDisplayCursorNotifyMask);
    });
    if (trapped || connection->broken()) return nullptr;
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return nullptr;
    return std::unique_ptr<X11CursorWatch>(new X11CursorWatch(std::move(connection), xi_opcode, fixes_event, wake));
  }

  ~X11CursorWatch() override { close(wake_); }

  std::optional<CursorActivity> wait(std::chrono::milliseconds timeout, std::stop_token stop) override {
    const int wake = wake_;
    std::stop_callback on_stop(stop, [wake] { (void)!write(wake, "\1\0\0\0\0\0\0\0", 8); });
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!stop.stop_requested()) {
      // A server gone says nothing more: the time is waited out all the same, so the reader keeps
      // its slow pace instead of spinning.
      const bool broken = connection_->broken();
      if (!broken) {
        if (auto seen = drain()) return seen;
      }
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      timespec ts{time_t(left.count() / 1'000'000'000), long(left.count() % 1'000'000'000)};
      pollfd fds[2] = {{broken ? -1 : ConnectionNumber(connection_->get()), POLLIN, 0}, {wake, POLLIN, 0}};
      if (ppoll(fds, 2, &ts, nullptr) <= 0) continue;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!read(wake, &count, sizeof count);
      }
    }
    return std::nullopt;
  }

 private:
  X11CursorWatch(std::unique_ptr<xdisplay::XConnection> connection, int xi_opcode, int fixes_event, int wake)
      : connection_(std::move(connection)), xi_opcode_(xi_opcode), fixes_event_(fixes_event), wake_(wake) {}

  // What the server has sent, without waiting; none when it said nothing of interest.
  std::optional<CursorActivity> drain() {
    Display* dpy = connection_->get();
    CursorActivity seen;
    while (!connection_->broken() && XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (event.type == GenericEvent && event.xcookie.extension == xi_opcode_) {
        seen.moved = true;  // the raw event's data is not needed: the reader asks where the pointer is
      } else if (event.type == fixes_event_ + XFixesCursorNotify) {
        seen.shape = true;
      }
    }
    if (!seen.moved && !seen.shape) return std::nullopt;
    return seen;
  }

  std::unique_ptr<xdisplay::XConnection> connection_;
  int xi_opcode_;
  int fixes_event_;
  int wake_;
};

}  // namespace

std::unique_ptr<CursorWatch> make_x11_cursor_watch(std::string display_name) {
  return X11CursorWatch::open(display_name);
}

}  // namespace molvex_platform::cursor
