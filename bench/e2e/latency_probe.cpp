// Reads the latency bar molvex_latency_bar draws on the host's screen back from the viewer's screen,
// from outside any program: MIT-SHM grabs of the viewer display's root window at a fixed rate. It
// finds the bar once (wherever and at whatever size the viewer shows the picture), then grabs only
// its row. Each time the bar shows a new value it writes one JSON line {"capture":T0,"presented":T1}
// (wall-clock ms: the bar's value, and the grab that first saw it), the same fields the native
// viewer's own probe writes, so g2g_report.js summarises either.
//   molvex_latency_probe --out FILE [--hz N]
//     [--search-ms N] [--lost-ms N] [--oldest-ms N]
// --search-ms: pause between searches of the whole screen while no bar is found (default 200; 0
// searches without pause, to see a first picture within a grab or two); --lost-ms: how long the bar
// may be unreadable before it is searched for again (default 2000); --oldest-ms: how old a value may
// be and still count as read (default 5000; a first picture may be older).
// Runs until killed; prints what it read at the end. Works for any viewer (ours, a VNC viewer).
#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

namespace {

volatile std::sig_atomic_t g_probe_stop = 0;
void on_probe_signal(int) { g_probe_stop = 1; }

std::int64_t probe_wall_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One shared-memory image of a rectangle of the root window.
struct ShmGrab {
  Display* dpy = nullptr;
  XShmSegmentInfo shm{};
  XImage* image = nullptr;
  int x = 0, y = 0;

  bool open(Display* d, int gx, int gy, int w, int h) {
    dpy = d;
    x = gx;
    y = gy;
    const int screen = DefaultScreen(d);
    image = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, &shm,
                            unsigned(w), unsigned(h));
    if (!image || image->bits_per_pixel != 32) return false;
    shm.shmid = shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
    if (shm.shmid < 0) return false;
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (shm.shmaddr == reinterpret_cast<char*>(-1)) return false;
    shm.readOnly = False;
    XShmAttach(d, &shm);
    XSync(d, False);
    return true;
  }
  void close() {
    if (!image) return;
    XShmDetach(dpy, &shm);
    XSync(dpy, False);
    image->data = nullptr;
    XDestroyImage(image);
    shmdt(shm.shmaddr);
    image = nullptr;
  }
  bool grab() { return XShmGetImage(dpy, DefaultRootWindow(dpy), image, x, y, AllPlanes); }
  // BGRX pixel's brightest and darkest channel.
  void at(int px, int py, int& lo, int& hi) const {
    const auto* p = reinterpret_cast<const std::uint8_t*>(image->data) + std::size_t(py) * image->bytes_per_line +
                    std::size_t(px) * 4;
    lo = std::min({p[0], p[1], p[2]});
    hi = std::max({p[0], p[1], p[2]});
  }
  bool black(int px, int py) const {
    int lo, hi;
    at(px, py, lo, hi);
    return hi < 24;
  }
  bool white(int px, int py) const {
    int lo, hi;
    at(px, py, lo, hi);
    return lo > 200;
  }
};

// Where the bar is on the viewer's screen: cell i spans [x + i w, x + (i + 1) w) on row y.
struct BarPlace {
  double x = 0, cell = 0;
  int y = 0;
};

// The bar's value on row `row` of the image, when every cell reads clearly black or white.
std::optional<std::int64_t> read_bar(const ShmGrab& g, const BarPlace& at, int row, double x_base) {
  std::uint64_t value = 0;
  for (int i = 0; i < 64; ++i) {
    const int px = int(std::lround(at.x - x_base + (i + 0.5) * at.cell));
    int lo, hi;
    g.at(px, row, lo, hi);
    value <<= 1;
    if (lo > 150) value |= 1;
    else if (hi > 100) return std::nullopt;  // neither: a cell in the middle of a change, or not the bar
  }
  return std::int64_t(value);
}

std::int64_t g_oldest_ms = 5000;
bool plausible(std::int64_t value, std::int64_t now) { return value <= now + 5 && value >= now - g_oldest_ms; }

// Finds the bar on a grab of the whole screen: the top 23 cells (bits 63..41 of today's milliseconds)
// are black and the next one is white, so a black run of 23 cells followed by white gives the start
// and about the cell size (a scaled picture blends a pixel at each edge: the size is then tried
// within 3 % of it); the row is the middle of the rows that read as a plausible value.
std::optional<BarPlace> find_bar(const ShmGrab& g, std::int64_t now) {
  const int w = g.image->width, h = g.image->height;
  for (int y = 0; y < h / 2; ++y) {
    for (int x = 0; x < w; ++x) {
      if (!g.black(x, y)) continue;
      int end = x;
      while (end < w && g.black(end, y)) ++end;
      int white = end;
      while (white < std::min(w, end + 2) && !g.white(white, y)) ++white;
      const double left = x > 0 && !g.black(x - 1, y) ? x - 0.5 : x;  // a blended edge pixel
      const double right = white > end ? white - 0.5 : white;
      const double estimate = (right - left) / 23.0;
      if (estimate >= 6 && estimate <= 48 && white < w && g.white(white, y)) {
        for (int step = 0; step <= 12; ++step) {
          // 0, +0.5 %, -0.5 %, +1 %, ...
          const double cell = estimate * (1 + ((step + 1) / 2) * 0.005 * (step % 2 ? 1 : -1));
          BarPlace at{left, cell, y};
          if (at.x + 64 * at.cell > w) continue;
          int first = -1, last = -1;
          for (int r = y; r < std::min(h, y + int(at.cell * 2)); ++r) {
            auto v = read_bar(g, at, r, 0);
            if (v && plausible(*v, now)) {
              if (first < 0) first = r;
              last = r;
            } else if (first >= 0) {
              break;
            }
          }
          if (first >= 0 && last - first + 1 >= int(at.cell / 2)) {
            at.y = (first + last) / 2;
            return at;
          }
        }
      }
      x = end;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_path;
  int hz = 1000, search_ms = 200, lost_ms = 2000;
  const char* usage = "usage: %s --out FILE [--hz N] [--search-ms N] [--lost-ms N] [--oldest-ms N]\n";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--out") out_path = argv[i + 1];
    else if (k == "--hz") hz = std::atoi(argv[i + 1]);
    else if (k == "--search-ms") search_ms = std::atoi(argv[i + 1]);
    else if (k == "--lost-ms") lost_ms = std::atoi(argv[i + 1]);
    else if (k == "--oldest-ms") g_oldest_ms = std::atoll(argv[i + 1]);
    else {
      std::fprintf(stderr, usage, argv[0]);
      return 2;
    }
  }
  if (out_path.empty() || hz < 10 || hz > 4000 || search_ms < 0 || search_ms > 10000 || lost_ms < 1 ||
      g_oldest_ms < 100 || g_oldest_ms > 600000) {
    std::fprintf(stderr, usage, argv[0]);
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy || !XShmQueryExtension(dpy)) {
    std::fprintf(stderr, "cannot open the display with MIT-SHM\n");
    return 1;
  }
  std::FILE* out = std::fopen(out_path.c_str(), "a");
  if (!out) {
    std::fprintf(stderr, "cannot open %s\n", out_path.c_str());
    return 1;
  }
  std::signal(SIGTERM, on_probe_signal);
  std::signal(SIGINT, on_probe_signal);
  const int screen = DefaultScreen(dpy);
  const int width = DisplayWidth(dpy, screen), height = DisplayHeight(dpy, screen);
  ShmGrab whole;
  if (!whole.open(dpy, 0, 0, width, height)) {
    std::fprintf(stderr, "cannot set up the screen grab\n");
    return 1;
  }
  const long step_ns = 1000000000L / hz;
  long grabs = 0, seen = 0, unread = 0, finds = 0;
  std::int64_t last = 0, last_read_at = 0, last_flush = 0;
  std::optional<BarPlace> place;
  ShmGrab row;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  while (!g_probe_stop) {
    const std::int64_t now = probe_wall_ms();
    if (!place) {
      // Look for the bar every search_ms until it shows.
      if (whole.grab()) place = find_bar(whole, now);
      if (place) {
        ++finds;
        row.close();
        const int x0 = std::max(0, int(place->x));
        const int x1 = std::min(width, int(std::ceil(place->x + 64 * place->cell)) + 1);
        if (!row.open(dpy, x0, place->y, x1 - x0, 1)) return 1;
        last_read_at = now;
        std::fprintf(stderr, "latency probe: bar at x %.0f y %d, cell %.2f px\n", place->x, place->y, place->cell);
      } else {
        timespec pause{search_ms / 1000, (search_ms % 1000) * 1000000L};
        if (search_ms > 0) nanosleep(&pause, nullptr);
        clock_gettime(CLOCK_MONOTONIC, &next);
        continue;
      }
    }
    if (row.grab()) {
      ++grabs;
      const std::int64_t at = probe_wall_ms();
      auto v = read_bar(row, *place, 0, row.x);
      if (v && plausible(*v, at)) {
        last_read_at = at;
        // A value below the last one is a misread: the viewer shows pictures in order.
        if (*v > last) {
          last = *v;
          ++seen;
          std::fprintf(out, "{\"capture\":%lld,\"presented\":%lld}\n", static_cast<long long>(*v),
                       static_cast<long long>(at));
        }
      } else {
        ++unread;
      }
      if (at - last_read_at > lost_ms) place.reset();  // the picture moved or went away: find it again
      if (at - last_flush >= 500) {
        std::fflush(out);
        last_flush = at;
      }
    }
    next.tv_nsec += step_ns;
    while (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    timespec mono{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    if (mono.tv_sec > next.tv_sec || (mono.tv_sec == next.tv_sec && mono.tv_nsec > next.tv_nsec)) next = mono;
    else clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  std::fclose(out);
  std::printf("latency probe: %ld grabs, %ld new values, %ld unreadable, bar found %ld times\n", grabs, seen, unread,
              finds);
  row.close();
  whole.close();
  XCloseDisplay(dpy);
  return 0;
}
