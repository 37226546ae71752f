// Draws, at a fixed rate on the whole screen, the latency bar the native viewer's probe reads (64
// cells in one row; cell i white exactly when bit 63 - i of the wall-clock milliseconds is set) and
// moving content beneath it, so that every frame changes and the encoder has real work.
//   molvex_latency_bar [--scale S] [--fps N] [--bar-hz N] [--seconds T] [--region WxH | --bar-only]
// The content: by default the whole screen below the bar moves (scrolling colour stripes over its
// upper two thirds, a bouncing square below). --region: a W x H rectangle in the middle of the
// screen moves and the rest stays still but for the bar, the case of a window playing a video on a
// quiet desktop: a smooth gradient scrolling sideways under a 200x200 box moving across it, each
// frame composed off screen and put on the screen in one copy of the whole rectangle, as a video
// player puts its pictures. --bar-only: nothing moves but the bar (a 1024x16 strip at scale 1, the
// size of typing or a ticking clock).
// --scale draws the bar S times larger (cell 16 S at x = 16 S (1 + i), y = 16 S): a capture scaled
// down by 1/S then carries the bar where the probe looks for it. --seconds 0 (the default) runs
// until killed. --bar-hz redraws the bar alone more often than the content moves (default: with it), so
// that a capture at any moment carries the time it was taken to within a tick. Prints the frames drawn
// and the late ticks at the end.
// Why the region is a gradient put in one copy: drawn as 8-pixel stripes copied in and a square
// filled and erased in place, it compressed so well losslessly that TigerVNC's viewer measured its
// loopback link below 16 Mbit/s, switched to JPEG, and x0vncserver then spent 30-60 ms a frame
// JPEG-coding the stripes (7-18 fps at 35-53 % CPU, against 54 fps at 26 % for this content).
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
  bool bar_only = false;
  auto usage = [&] {
    std::fprintf(stderr, "usage: %s [--scale S] [--fps N] [--bar-hz N] [--seconds T] [--region WxH | --bar-only]\n",
                 argv[0]);
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--bar-only") {
      bar_only = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (k == "--scale") scale = std::atof(v);
    else if (k == "--fps") fps = std::atoi(v);
    else if (k == "--bar-hz") bar_hz = std::atoi(v);
    else if (k == "--seconds") seconds = std::atof(v);
    else if (k == "--region" && std::sscanf(v, "%dx%d", &region_w, &region_h) == 2) continue;
    else return usage();
  }
  if (bar_only && region_w > 0) return usage();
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
  // The whole screen: colour stripes, one period wider than the area, scrolled by copying at a
  // moving offset, over its upper two thirds; the square below.
  const bool region = region_w > 0 && region_h > 0, whole = !region && !bar_only;
  const int band_y = area_y, band_h = whole ? std::max(0, height * 2 / 3 - band_y) : 0;
  const int period = 384;
  Pixmap stripes = 0;
  if (whole) {
    stripes = XCreatePixmap(dpy, win, static_cast<unsigned>(area_w + period), static_cast<unsigned>(band_h),
                            static_cast<unsigned>(DefaultDepth(dpy, screen)));
    for (int x = 0; x < area_w + period; x += 8) {
      const double h = 2 * M_PI * (x % period) / period;
      XSetForeground(dpy, gc, rgb(dpy, screen, static_cast<int>(128 + 100 * std::sin(h)),
                                  static_cast<int>(128 + 100 * std::sin(h + 2.1)),
                                  static_cast<int>(128 + 100 * std::sin(h + 4.2))));
      XFillRectangle(dpy, stripes, gc, x, 0, 8, static_cast<unsigned>(band_h));
    }
  }
  // The region: a gradient (hue across, brightness down), one period wider than the region, and the
  // picture composed from it and the box before it goes on the screen.
  Pixmap gradient = 0, picture = 0;
  const int box = std::min({200, area_w, area_h});
  if (region) {
    const int gw = area_w + period;
    XImage* img = XCreateImage(dpy, DefaultVisual(dpy, screen), static_cast<unsigned>(DefaultDepth(dpy, screen)),
                               ZPixmap, 0, nullptr, static_cast<unsigned>(gw), static_cast<unsigned>(area_h), 32, 0);
    if (!img) {
      std::fprintf(stderr, "cannot make the gradient\n");
      return 1;
    }
    img->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(img->bytes_per_line) * area_h));
    for (int y = 0; y < area_h; ++y) {
      const double v = 0.55 + 0.45 * y / std::max(1, area_h - 1);
      for (int x = 0; x < gw; ++x) {
        const double h = 2 * M_PI * (x % period) / period;
        const auto c = [&](double phase) { return static_cast<unsigned long>(v * (128 + 100 * std::sin(h + phase))); };
        XPutPixel(img, x, y, c(0) << 16 | c(2.1) << 8 | c(4.2));  // 24-bit TrueColor, as Xvfb runs
      }
    }
    gradient = XCreatePixmap(dpy, win, static_cast<unsigned>(gw), static_cast<unsigned>(area_h),
                             static_cast<unsigned>(DefaultDepth(dpy, screen)));
    XPutImage(dpy, gradient, gc, img, 0, 0, 0, 0, static_cast<unsigned>(gw), static_cast<unsigned>(area_h));
    XDestroyImage(img);  // frees the pixels too
    picture = XCreatePixmap(dpy, win, static_cast<unsigned>(area_w), static_cast<unsigned>(area_h),
                            static_cast<unsigned>(DefaultDepth(dpy, screen)));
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
  const int sq_y = height * 2 / 3 + 40;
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
    if (move && region) {
      XCopyArea(dpy, gradient, picture, gc, static_cast<int>((due * 6) % period), 0, static_cast<unsigned>(area_w),
                static_cast<unsigned>(area_h), 0, 0);
      const int span_x = std::max(1, area_w - box), span_y = std::max(1, area_h - box);
      const int px = static_cast<int>((due * 12) % (2 * span_x)), py = static_cast<int>((due * 5) % (2 * span_y));
      XSetForeground(dpy, gc, square);
      XFillRectangle(dpy, picture, gc, px < span_x ? px : 2 * span_x - px, py < span_y ? py : 2 * span_y - py,
                     static_cast<unsigned>(box), static_cast<unsigned>(box));
      XCopyArea(dpy, picture, win, gc, 0, 0, static_cast<unsigned>(area_w), static_cast<unsigned>(area_h), area_x,
                area_y);
    } else if (move && whole) {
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
    }
    if (move) {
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
  for (Pixmap p : {stripes, gradient, picture}) {
    if (p) XFreePixmap(dpy, p);
  }
  XFreeGC(dpy, gc);
  XDestroyWindow(dpy, win);
  XCloseDisplay(dpy);
  return 0;
}
