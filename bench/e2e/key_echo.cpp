// The host's side of the typing bench (link_typing.sh): a square that takes the keyboard focus on
// the host's display and shows each key it receives, as a terminal echoes a typed character: key n
// paints it in colour n mod 4. molvex_key_probe reads the square back on the viewer's screen.
//   molvex_key_echo --x X --y Y --size S [--log FILE]
// --log writes one JSON line per key, {"i":n,"ms":T} (wall-clock ms when the key came), so that
// the time a key took to reach the host is told apart from the time its echo took to come back.
// Runs until killed; prints the keys it saw at the end.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

volatile std::sig_atomic_t g_echo_stop = 0;
void on_echo_signal(int) { g_echo_stop = 1; }

std::int64_t echo_wall_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The four colours, far apart in every channel pair so that a compressed picture still tells them
// apart; molvex_key_probe has the same table.
constexpr int kEchoColours[4][3] = {{230, 40, 40}, {40, 200, 60}, {40, 70, 230}, {230, 210, 40}};

}  // namespace

int main(int argc, char** argv) {
  int x = 60, y = 860, size = 160;
  const char* log_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--x" && i + 1 < argc) x = std::atoi(argv[++i]);
    else if (a == "--y" && i + 1 < argc) y = std::atoi(argv[++i]);
    else if (a == "--size" && i + 1 < argc) size = std::atoi(argv[++i]);
    else if (a == "--log" && i + 1 < argc) log_path = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s --x X --y Y --size S [--log FILE]\n", argv[0]);
      return 2;
    }
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  FILE* log = log_path ? std::fopen(log_path, "w") : nullptr;
  const int screen = DefaultScreen(dpy);
  unsigned long pixels[4];
  for (int c = 0; c < 4; ++c) {
    XColor colour{};
    colour.red = static_cast<unsigned short>(kEchoColours[c][0] * 257);
    colour.green = static_cast<unsigned short>(kEchoColours[c][1] * 257);
    colour.blue = static_cast<unsigned short>(kEchoColours[c][2] * 257);
    colour.flags = DoRed | DoGreen | DoBlue;
    XAllocColor(dpy, DefaultColormap(dpy, screen), &colour);
    pixels[c] = colour.pixel;
  }
  // Override-redirect: no frame, above the latency bar's content, placed where asked; it takes the
  // focus itself (the window manager does not give it).
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = pixels[0];
  attrs.event_mask = KeyPressMask | ExposureMask | FocusChangeMask;
  const Window win = XCreateWindow(dpy, RootWindow(dpy, screen), x, y, unsigned(size), unsigned(size), 0, CopyFromParent,
                                   InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
  XMapRaised(dpy, win);
  XSync(dpy, False);
  std::signal(SIGTERM, on_echo_signal);
  std::signal(SIGINT, on_echo_signal);

  std::uint64_t count = 0;
  std::int64_t focus_due = 0;
  while (!g_echo_stop) {
    // Takes the focus back once a second: a click the viewer forwarded may have moved it.
    if (echo_wall_ms() >= focus_due) {
      XRaiseWindow(dpy, win);
      XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
      XFlush(dpy);
      focus_due = echo_wall_ms() + 1000;
    }
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type != KeyPress) continue;
      ++count;
      const std::int64_t now = echo_wall_ms();
      XSetWindowBackground(dpy, win, pixels[count % 4]);
      XClearWindow(dpy, win);
      XFlush(dpy);
      if (log) {
        std::fprintf(log, "{\"i\":%llu,\"ms\":%lld}\n", static_cast<unsigned long long>(count), static_cast<long long>(now));
        std::fflush(log);
      }
    }
    pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
    poll(&pfd, 1, 100);
  }
  std::printf("keys %llu\n", static_cast<unsigned long long>(count));
  if (log) std::fclose(log);
  XDestroyWindow(dpy, win);
  XCloseDisplay(dpy);
  return 0;
}
