// Moving content for the end-to-end tests: a small window in the middle of the screen in which a
// square crosses a grey field at 60 Hz, so the host sends a new picture every display refresh while
// the rest of the screen (the tests' pattern) stays as it is.
//   molvex-e2e-moving-square [--seconds T]   (0, the default: until killed)
#include <X11/Xlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

unsigned long grey(Display* dpy, int screen, int level) {
  XColor c{};
  c.red = c.green = c.blue = static_cast<unsigned short>(level * 257);
  c.flags = DoRed | DoGreen | DoBlue;
  XAllocColor(dpy, DefaultColormap(dpy, screen), &c);
  return c.pixel;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0;
  if (argc == 3 && std::strcmp(argv[1], "--seconds") == 0) seconds = std::atof(argv[2]);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  const int screen = DefaultScreen(dpy);
  constexpr int kW = 320, kH = 240, kSquare = 60;
  const int x = (DisplayWidth(dpy, screen) - kW) / 2, y = (DisplayHeight(dpy, screen) - kH) / 2;
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;  // no frame, no focus, above the pattern
  attrs.background_pixel = grey(dpy, screen, 128);
  Window win = XCreateWindow(dpy, RootWindow(dpy, screen), x, y, kW, kH, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(dpy, win);
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  const unsigned long field = grey(dpy, screen, 128), square = grey(dpy, screen, 16);
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  const long long frames = seconds > 0 ? static_cast<long long>(seconds * 60) : -1;
  for (long long n = 0; !g_stop && n != frames; ++n) {
    const int sx = static_cast<int>(n * 4 % (kW - kSquare)), sy = (kH - kSquare) / 2;
    XSetForeground(dpy, gc, field);
    XFillRectangle(dpy, win, gc, 0, 0, kW, kH);
    XSetForeground(dpy, gc, square);
    XFillRectangle(dpy, win, gc, sx, sy, kSquare, kSquare);
    XFlush(dpy);
    next.tv_nsec += 16'666'667;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  XCloseDisplay(dpy);
  return 0;
}
