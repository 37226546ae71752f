// The viewer's side of the typing bench (link_typing.sh): types keys into the focused window of
// the viewer's display, as a person would through the viewer's window (XTest), and times each one
// until its echo (molvex_key_echo's square on the host, key n in colour n mod 4) shows on the
// viewer's screen, read from outside with MIT-SHM grabs of the square's middle every millisecond.
//   molvex_key_probe --x X --y Y --size S --keys N [--gap-ms MIN-MAX] [--timeout-ms T] --out FILE
// The square is where it is on the host's screen (the viewer full screen shows it 1:1). Between
// keys it waits a random MIN-MAX ms (default 400-900) after the echo, as typing does. Writes one
// JSON line per key, {"i":n,"sent":T0,"seen":T1} (wall-clock ms; seen null when no echo came
// within T ms, default 8000), and prints the count, median, 95th percentile and maximum at the end.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t g_key_probe_stop = 0;
void on_key_probe_signal(int) { g_key_probe_stop = 1; }

std::int64_t key_probe_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

constexpr int kProbeColours[4][3] = {{230, 40, 40}, {40, 200, 60}, {40, 70, 230}, {230, 210, 40}};
constexpr int kBlock = 16;  // the middle of the square that is read

struct Grab {
  Display* dpy = nullptr;
  XShmSegmentInfo shm{};
  XImage* image = nullptr;
  int x = 0, y = 0;

  bool open(Display* d, int gx, int gy) {
    dpy = d;
    x = gx;
    y = gy;
    const int screen = DefaultScreen(d);
    image = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, &shm, kBlock, kBlock);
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
  // The colour index the block shows, when all of it is close to one of the four.
  std::optional<int> colour() {
    if (!XShmGetImage(dpy, DefaultRootWindow(dpy), image, x, y, AllPlanes)) return std::nullopt;
    long sum[3] = {0, 0, 0};
    for (int py = 0; py < kBlock; ++py) {
      const auto* row = reinterpret_cast<const std::uint8_t*>(image->data) + std::size_t(py) * image->bytes_per_line;
      for (int px = 0; px < kBlock; ++px) {
        sum[0] += row[px * 4 + 2];
        sum[1] += row[px * 4 + 1];
        sum[2] += row[px * 4 + 0];
      }
    }
    const int n = kBlock * kBlock;
    int best = -1;
    long best_d = 0;
    for (int c = 0; c < 4; ++c) {
      long d = 0;
      for (int k = 0; k < 3; ++k) d += (sum[k] / n - kProbeColours[c][k]) * (sum[k] / n - kProbeColours[c][k]);
      if (best < 0 || d < best_d) {
        best = c;
        best_d = d;
      }
    }
    if (best_d > 60 * 60) return std::nullopt;
    return best;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int x = 60, y = 860, size = 160, keys = 20, gap_min = 400, gap_max = 900, timeout_ms = 8000;
  const char* out_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--x" && i + 1 < argc) x = std::atoi(argv[++i]);
    else if (a == "--y" && i + 1 < argc) y = std::atoi(argv[++i]);
    else if (a == "--size" && i + 1 < argc) size = std::atoi(argv[++i]);
    else if (a == "--keys" && i + 1 < argc) keys = std::atoi(argv[++i]);
    else if (a == "--gap-ms" && i + 1 < argc && std::sscanf(argv[i + 1], "%d-%d", &gap_min, &gap_max) == 2) ++i;
    else if (a == "--timeout-ms" && i + 1 < argc) timeout_ms = std::atoi(argv[++i]);
    else if (a == "--out" && i + 1 < argc) out_path = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s --x X --y Y --size S --keys N [--gap-ms MIN-MAX] [--timeout-ms T] --out FILE\n",
                   argv[0]);
      return 2;
    }
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy || !out_path) {
    std::fprintf(stderr, "no display, or no --out\n");
    return 1;
  }
  Grab grab;
  if (!grab.open(dpy, x + size / 2 - kBlock / 2, y + size / 2 - kBlock / 2)) {
    std::fprintf(stderr, "no MIT-SHM grab\n");
    return 1;
  }
  FILE* out = std::fopen(out_path, "w");
  if (!out) return 1;
  std::signal(SIGTERM, on_key_probe_signal);
  std::signal(SIGINT, on_key_probe_signal);
  const KeyCode key = XKeysymToKeycode(dpy, XK_a);
  std::mt19937 random(static_cast<unsigned>(key_probe_ms()));

  // The square as the viewer shows it now: the count of keys so far, modulo 4.
  std::optional<int> base;
  for (std::int64_t until = key_probe_ms() + 30000; !base && !g_key_probe_stop && key_probe_ms() < until;) {
    base = grab.colour();
    if (!base) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!base) {
    std::fprintf(stderr, "the echo square is not on the viewer's screen\n");
    return 1;
  }
  std::vector<std::int64_t> took;
  int missed = 0;
  for (int i = 1; i <= keys && !g_key_probe_stop; ++i) {
    const int expected = (*base + i) % 4;
    const std::int64_t sent = key_probe_ms();
    XTestFakeKeyEvent(dpy, key, True, CurrentTime);
    XTestFakeKeyEvent(dpy, key, False, CurrentTime);
    XFlush(dpy);
    std::optional<std::int64_t> seen;
    while (!g_key_probe_stop && key_probe_ms() - sent < timeout_ms) {
      if (grab.colour() == expected) {
        seen = key_probe_ms();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (seen) {
      took.push_back(*seen - sent);
      std::fprintf(out, "{\"i\":%d,\"sent\":%lld,\"seen\":%lld}\n", i, static_cast<long long>(sent),
                   static_cast<long long>(*seen));
    } else {
      ++missed;
      std::fprintf(out, "{\"i\":%d,\"sent\":%lld,\"seen\":null}\n", i, static_cast<long long>(sent));
      // Counted from what shows now: a key lost on the way shifts every later colour.
      if (auto now = grab.colour()) base = ((*now - i) % 4 + 4) % 4;
    }
    std::fflush(out);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(gap_min, gap_max)(random)));
  }
  std::fclose(out);
  std::sort(took.begin(), took.end());
  auto at = [&](double q) { return took.empty() ? 0LL : static_cast<long long>(took[std::size_t(q * double(took.size() - 1))]); };
  std::printf("keys %zu missed %d median %lld p95 %lld max %lld ms\n", took.size(), missed, at(0.5), at(0.95),
              took.empty() ? 0LL : static_cast<long long>(took.back()));
  XCloseDisplay(dpy);
  return 0;
}
