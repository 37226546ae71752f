/*
 * Asks every window of a given process to close, the way a window manager would. It opens its own
 * X connection and walks the window tree from the root. It keeps each window whose _NET_WM_PID
 * equals the process id and which lists WM_DELETE_WINDOW in WM_PROTOCOLS, then sends each one a
 * WM_PROTOCOLS client message. All of this runs inside the connection's error trap, and the count
 * it returns is of messages Xlib accepted, not of windows that actually closed.
 */
#include "prompter_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <vector>

#include "platform/xdisplay/x_connection.hpp"

namespace molvex_platform::secret {
namespace {

// Interned once per call and passed to each helper, so the tree walk makes no further atom
// requests.
struct Atoms {
  Atom pid, protocols, delete_window;
};

bool owned_by(Display* display, Window window, const Atoms& atoms, pid_t pid) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool match = false;
  // Reads only a single 32-bit CARDINAL, so a window without the property, or with another type or
  // size, does not match.
  if (XGetWindowProperty(display, window, atoms.pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data && format == 32 && count == 1) {
    // Format 32 properties come back as longs.
    match = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
  }
  if (data) XFree(data);
  return match;
}

bool takes_delete(Display* display, Window window, const Atoms& atoms) {
  Atom* protocols = nullptr;
  int count = 0;
  bool found = false;
  if (XGetWMProtocols(display, window, &protocols, &count)) {
    for (int i = 0; i < count; ++i) found = found || protocols[i] == atoms.delete_window;
    XFree(protocols);
  }
  return found;
}

// Depth-first over the tree: a window manager puts client windows inside its frames.
void collect(Display* display, Window window, const Atoms& atoms, pid_t pid, int depth, std::vector<Window>& out) {
  if (owned_by(display, window, atoms, pid) && takes_delete(display, window, atoms)) out.push_back(window);
  // The root is depth 0, so windows down to three levels below it are examined and none deeper.
  if (depth >= 3) return;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
  for (unsigned int i = 0; i < count; ++i) collect(display, children[i], atoms, pid, depth + 1, out);
  if (children) XFree(children);
}

}  // namespace

int close_windows_of_process(pid_t pid) {
  if (pid <= 0) return 0;
  auto connection = xdisplay::XConnection::open("", nullptr);
  if (!connection) return 0;
  Display* display = connection->get();
  int sent = 0;
  // A window may vanish while we look: its errors stay on this connection.
  (void)connection->trap_errors([&] {
    const Atoms atoms{XInternAtom(display, "_NET_WM_PID", False), XInternAtom(display, "WM_PROTOCOLS", False),
                      XInternAtom(display, "WM_DELETE_WINDOW", False)};
    std::vector<Window> windows;
    collect(display, DefaultRootWindow(display), atoms, pid, 0, windows);
    for (Window window : windows) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = window;
      event.xclient.message_type = atoms.protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(atoms.delete_window);
      event.xclient.data.l[1] = CurrentTime;
      // A nonzero return only means Xlib queued the request; whether the window then closes is up
      // to its client.
      if (XSendEvent(display, window, False, NoEventMask, &event)) ++sent;
    }
  });
  return sent;
}

}  // namespace molvex_platform::secret
