// Draws, at a fixed rate on the whole screen, the latency bar the native viewer's probe reads (64
// cells in one row; cell i white exactly when bit 63 - i of the wall-clock milliseconds is set) and
// moving content beneath it (scrolling colour stripes and a bouncing square), so that every frame
// changes and the encoder has real work.
//   molvex_latency_bar [--scale S] [--fps N] [--bar-hz N] [--seconds T] [--region WxH]
// --region keeps the moving content inside a W x H rectangle in the middle of the screen (stripes
// over its upper two thirds, the square bouncing in the rest) and the rest of the screen still but
// for the bar: the case of a window playing a video on a quiet desktop.
// --scale draws the bar S times larger (cell 16 S at x = 16 S (1 + i), y = 16 S): a capture scaled
// down by 1/S then carries the bar where the probe looks for it. --seconds 0 (the default) runs
// until killed. --bar-hz redraws the bar alone more often than the content moves (default: with it), so
// that a capture at any moment carries the time it was taken to within a tick. Prints the frames drawn
// and the late ticks at the end.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

std::uint64_t wall_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

unsigned long rgb(Display* dpy, int screen, int r, int g, int b) {
  XColor c{};
  c.red = static_cast<unsigned short>(r * 257);
  c.green = static_cast<unsigned short>(g * 257);
  c.blue = static_cast<unsigned short>(b * 257);
  c.flags = DoRed | DoGreen | DoBlue;
  XAllocColor(dpy, DefaultColormap(dpy, screen), &c);
  return c.pixel;
}

void add_ns(timespec& t, long ns) {
  t.tv_nsec += ns;
  while (t.tv_nsec >= 1000000000L) {
    t.tv_nsec -= 1000000000L;
    ++t.tv_sec;
  }
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
  double scale = 1.0;
  int fps = 60, bar_hz = 0;
  double seconds = 0;
  int region_w = 0, region_h = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--scale") scale = std::atof(argv[i + 1]);
    else if (k == "--fps") fps = std::atoi(argv[i + 1]);
    else if (k == "--bar-hz") bar_hz = std::atoi(argv[i + 1]);
    else if (k == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (k == "--region" && std::sscanf(argv[i + 1], "%dx%d", &region_w, &region_h) == 2) continue;
    else {
      std::fprintf(stderr, "usage: %s [--scale S] [--fps N] [--bar-hz N] [--seconds T] [--region WxH]\n", argv[0]);
      return 2;
    }
  }
  if (bar_hz == 0) bar_hz = fps;
  if (!(scale >= 0.25 && scale <= 8) || fps < 1 || fps > 240 || bar_hz < fps || bar_hz > 2000) {
    std::fprintf(stderr, "scale or fps out of range\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(dpy);
  const int width = DisplayWidth(dpy, screen), height = DisplayHeight(dpy, screen);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;  // above the window manager's windows, no frame, no focus
  attrs.background_pixel = rgb(dpy, screen, 40, 44, 52);
  Window win = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, static_cast<unsigned>(width),
                             static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel, &attrs);
  XStoreName(dpy, win, "molvex latency bar");
  XMapRaised(dpy, win);
  GC gc = XCreateGC(dpy, win, 0, nullptr);

  // Where the content moves: the whole screen below the bar, or the region asked for, centred (and
  // kept below the bar).
  const int cell = static_cast<int>(std::lround(16 * scale));
  int area_x = 0, area_y = cell * 3, area_w = width, area_h = height - area_y;
  if (region_w > 0 && region_h > 0) {
    area_w = std::min(region_w, width);
    area_h = std::min(region_h, height - cell * 3);
    area_x = (width - area_w) / 2;
    area_y = std::max(cell * 3, (height - area_h) / 2);
  }
  // Colour stripes, one period wider than the area, scrolled by copying at a moving offset, over
  // the area's upper two thirds (of the screen's when the area is the screen).
  const int band_y = area_y,
            band_h = region_w > 0 ? area_h * 2 / 3 : std::max(0, height * 2 / 3 - band_y);
  const int period = 384;
  Pixmap stripes = XCreatePixmap(dpy, win, static_cast<unsigned>(area_w + period), static_cast<unsigned>(band_h),
                                 static_cast<unsigned>(DefaultDepth(dpy, screen)));
  for (int x = 0; x < area_w + period; x += 8) {
    const double h = 2 * M_PI * (x % period) / period;
    XSetForeground(dpy, gc, rgb(dpy, screen, static_cast<int>(128 + 100 * std::sin(h)),
                                static_cast<int>(128 + 100 * std::sin(h + 2.1)),
                                static_cast<int>(128 + 100 * std::sin(h + 4.2))));
    XFillRectangle(dpy, stripes, gc, x, 0, 8, static_cast<unsigned>(band_h));
  }
  const unsigned long white = rgb(dpy, screen, 255, 255, 255), black = rgb(dpy, screen, 0, 0, 0);
  const unsigned long back = attrs.background_pixel, square = rgb(dpy, screen, 250, 180, 40);
  // The bar is composed off screen and copied in one request, so a capture never sees half of it.
  Pixmap bar = XCreatePixmap(dpy, win, static_cast<unsigned>(64 * cell), static_cast<unsigned>(cell),
                             static_cast<unsigned>(DefaultDepth(dpy, screen)));

  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  const long step_ns = 1000000000L / bar_hz;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  const timespec start = next;
  long frames = 0, drawn = 0, late = 0, ticks = 0;
  double longest_ms = 0;  // the longest time between two ticks: the bar stood still that long
  timespec last_tick = start;
  const int sq = std::min(160, std::max(8, area_y + area_h - band_y - band_h - 16));
  const int sq_y = region_w > 0 ? band_y + band_h + 8 : height * 2 / 3 + 40;
  int sq_prev = -1;
  std::vector<XRectangle> on, off;
  while (!g_stop) {
    if (seconds > 0 && ticks >= static_cast<long>(seconds * bar_hz)) break;
    // The content moves when its own clock says so: by the time run, so that ticks skipped on a busy
    // machine slow neither it nor the bar.
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    longest_ms = std::max(longest_ms, (at.tv_sec - last_tick.tv_sec) * 1e3 + (at.tv_nsec - last_tick.tv_nsec) / 1e6);
    last_tick = at;
    const long due = static_cast<long>(((at.tv_sec - start.tv_sec) * 1000000000LL + (at.tv_nsec - start.tv_nsec)) *
                                       fps / 1000000000LL);
    const bool move = due >= frames;
    ++ticks;
    // Moving content first, the bar last, so the stamp is as close as possible to the pixels.
    if (move) {
      XCopyArea(dpy, stripes, win, gc, static_cast<int>((due * 6) % period), 0, static_cast<unsigned>(area_w),
                static_cast<unsigned>(band_h), area_x, band_y);
      const int span = std::max(1, area_w - sq);
      const int pos = static_cast<int>((due * 12) % (2 * span));
      const int sq_x = area_x + (pos < span ? pos : 2 * span - pos);
      if (sq_prev >= 0) {
        XSetForeground(dpy, gc, back);
        XFillRectangle(dpy, win, gc, sq_prev, sq_y, sq, sq);
      }
      XSetForeground(dpy, gc, square);
      XFillRectangle(dpy, win, gc, sq_x, sq_y, sq, sq);
      sq_prev = sq_x;
      frames = due + 1;
      ++drawn;
    }

    const std::uint64_t ms = wall_ms();
    on.clear();
    off.clear();
    for (int i = 0; i < 64; ++i) {
      XRectangle r{static_cast<short>(cell * i), 0, static_cast<unsigned short>(cell),
                   static_cast<unsigned short>(cell)};
      ((ms >> (63 - i)) & 1 ? on : off).push_back(r);
    }
    XSetForeground(dpy, gc, white);
    if (!on.empty()) XFillRectangles(dpy, bar, gc, on.data(), static_cast<int>(on.size()));
    XSetForeground(dpy, gc, black);
    if (!off.empty()) XFillRectangles(dpy, bar, gc, off.data(), static_cast<int>(off.size()));
    XCopyArea(dpy, bar, win, gc, 0, 0, static_cast<unsigned>(64 * cell), static_cast<unsigned>(cell), cell, cell);
    if (move && drawn % 30 == 0) XRaiseWindow(dpy, win);  // stay above windows mapped later
    XSync(dpy, False);

    add_ns(next, step_ns);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (before(next, now)) {
      ++late;
      next = now;  // skip the missed ticks rather than drawing a burst
    } else {
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
  }
  timespec end{};
  clock_gettime(CLOCK_MONOTONIC, &end);
  const double elapsed = (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
  std::printf("latency bar: %ld frames in %.1f s (%.1f fps), %ld bar ticks, %ld late, longest pause %.0f ms\n", drawn,
              elapsed, elapsed > 0 ? drawn / elapsed : 0.0, ticks, late, longest_ms);
  XFreePixmap(dpy, bar);
  XFreePixmap(dpy, stripes);
  XFreeGC(dpy, gc);
  XDestroyWindow(dpy, win);
  XCloseDisplay(dpy);
  return 0;
}
