// The fidelity bench's two instruments (fidelity.sh).
//
//   molvex_fidelity_probe scene
// An X client on the host's display that draws the cases on command, one command a line on its
// standard input, and answers each with "ok <wall-clock ms>" once the server has drawn it (the
// instant the screen stops changing). Its windows are override-redirect: no window manager moves
// or decorates them. Commands:
//   show        a window full of text (new text each time) appears in one change
//   motion S    a full-screen window of moving noise for S seconds (left mapped)
//   showafter   the motion window goes and the text window appears, in one change
//   type N      N characters typed into the text window, 12 a second
//   scroll S    the text window scrolls a line a frame at 60 Hz for S seconds
//   cover       a second text window over the first
//   close       that window closed: the text below shows again
//   hide        every window unmapped
//   animate     a 640x360 animation in the top right corner, a new picture every 1/60 s, until
//               "still" (it runs on a thread of its own; the answer comes once it is mapped)
//   still       the animation stops and goes
//   side        a text window of about half the screen left of the animation's place appears in
//               one change (new text each time)
//   noside      that window goes
//   page        a page of text covering the whole screen appears in one change (new text each time)
//   nopage      that page goes
//
//   molvex_fidelity_probe compare --host :H --viewer :V --since MS|- [--for MS] [--mask X,Y,W,H]...
// Grabs both displays' root windows (MIT-SHM), one right after the other, again and again from
// MS (wall-clock ms; "-": read from standard input once ready) for --for ms (default 5200), and compares them in 16x16 blocks of luma: a
// block is off when its mean |ΔY| exceeds 12. Blocks meeting a mask are left out. Prints one line:
//   off@500 worst@500 off@1000 worst@1000 off@2000 worst@2000 off@5000 worst@5000 settled_ms grabs legible_ms
// (the sample first taken at or after each instant; settled_ms: from MS until the first sample
// after which no block was off again, -1 when a block was still off at the end), then legible_ms:
// the same for a block's mean |ΔY| above 20 (text is read easily below it), then, from the last
// sample, the luma PSNR (dB) over the blocks that hold text on the host's screen (their luma spans
// more than 32) and the largest |ΔY| of a pixel there:
//   ... settled_ms grabs legible_ms text_psnr text_max
#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

namespace {

std::int64_t fidelity_wall_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ---- scene ----

struct Scene {
  Display* dpy = nullptr;
  int screen = 0;
  int width = 0, height = 0;
  Window root = 0;
  GC gc = nullptr;
  XFontStruct* font = nullptr;
  std::mt19937 rng{11};
  // The text window and the window over it: each shows its pixmap as its background, so the
  // server repaints an exposed part at once, as a quick application would.
  Window text = 0, cover = 0, motion = 0, side = 0, page = 0;
  Pixmap text_pix = 0, cover_pix = 0, side_pix = 0, page_pix = 0;
  int side_w = 0, side_h = 0;
  std::thread animation;
  std::atomic<bool> animating{false};
  int tx = 0, ty = 0, tw = 0, th = 0;
  int line_h = 13, char_w = 6;
  int cursor_line = 0, cursor_col = 0;

  bool open() {
    dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    screen = DefaultScreen(dpy);
    root = RootWindow(dpy, screen);
    width = DisplayWidth(dpy, screen);
    height = DisplayHeight(dpy, screen);
    gc = XCreateGC(dpy, root, 0, nullptr);
    font = XLoadQueryFont(dpy, "fixed");
    if (font) {
      XSetFont(dpy, gc, font->fid);
      line_h = font->ascent + font->descent;
      char_w = font->max_bounds.width;
    }
    // A still, plain desktop.
    XSetWindowBackground(dpy, root, 0x3a6ea5);
    XClearWindow(dpy, root);
    // Inside the top band (the host's session label) and clear of the bottom-right corner (the
    // pointers), both masked.
    tx = 64;
    ty = 64;
    tw = width - 64 - 128;
    th = height - 64 - 112;
    text_pix = XCreatePixmap(dpy, root, unsigned(tw), unsigned(th), unsigned(DefaultDepth(dpy, screen)));
    cover_pix = XCreatePixmap(dpy, root, unsigned(tw / 2), unsigned(th / 2), unsigned(DefaultDepth(dpy, screen)));
    text = make_window(tx, ty, tw, th);
    cover = make_window(tx + tw / 4, ty + th / 4, tw / 2, th / 2);
    motion = make_window(0, 0, width, height);
    // Left of the animation (see animate), with a gap of 48 pixels.
    side_w = width - 64 - kAnimationW - 16 - 48;
    side_h = th;
    side_pix = XCreatePixmap(dpy, root, unsigned(side_w), unsigned(side_h), unsigned(DefaultDepth(dpy, screen)));
    side = make_window(tx, ty, side_w, side_h);
    page_pix = XCreatePixmap(dpy, root, unsigned(width), unsigned(height), unsigned(DefaultDepth(dpy, screen)));
    page = make_window(0, 0, width, height);
    XSync(dpy, False);
    return true;
  }

  Window make_window(int x, int y, int w, int h) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0xffffff;
    return XCreateWindow(dpy, root, x, y, unsigned(w), unsigned(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWBackPixel, &a);
  }

  std::string words(std::size_t n) {
    static const char* kWords[] = {"remote", "desktop", "frame", "encoder", "picture", "block", "still", "text",
                                   "viewer", "host", "quantiser", "refine", "sharp", "window", "scroll", "type",
                                   "0x3f2a", "{", "}", "return", "int", "std::vector<int>", "=", "+", "//", "42"};
    std::string line;
    while (line.size() < n) {
      line += kWords[rng() % (sizeof kWords / sizeof *kWords)];
      line += ' ';
    }
    line.resize(n);
    return line;
  }

  // A page of text lines in dark grey on white, with a title bar, as an editor or terminal shows.
  void fill_page(Pixmap pix, int w, int h, unsigned long title) {
    XSetForeground(dpy, gc, 0xffffff);
    XFillRectangle(dpy, pix, gc, 0, 0, unsigned(w), unsigned(h));
    XSetForeground(dpy, gc, title);
    XFillRectangle(dpy, pix, gc, 0, 0, unsigned(w), 22);
    XSetForeground(dpy, gc, 0xffffff);
    const std::string name = "notes.txt - " + words(20);
    XDrawString(dpy, pix, gc, 8, 16, name.c_str(), int(name.size()));
    const int columns = (w - 16) / char_w;
    for (int y = 24 + line_h; y < h - 4; y += line_h) {
      if (rng() % 9 == 0) continue;
      XSetForeground(dpy, gc, rng() % 5 == 0 ? 0x1050a0 : 0x202020);
      const std::string line = words(std::size_t(columns / 2 + int(rng() % unsigned(columns / 2))));
      XDrawString(dpy, pix, gc, 8, y, line.c_str(), int(line.size()));
    }
    cursor_line = 0;
    cursor_col = 0;
  }

  void show_text(bool unmap_motion) {
    fill_page(text_pix, tw, th, 0x2d5d8a);
    XSetWindowBackgroundPixmap(dpy, text, text_pix);
    if (unmap_motion) XUnmapWindow(dpy, motion);
    XMapRaised(dpy, text);
    XClearWindow(dpy, text);
  }

  void run_motion(double seconds) {
    // Noise twice as wide as the screen, shown at a new offset every frame.
    XImage* img = XCreateImage(dpy, DefaultVisual(dpy, screen), unsigned(DefaultDepth(dpy, screen)), ZPixmap, 0, nullptr,
                               unsigned(width * 2), unsigned(height), 32, 0);
    img->data = static_cast<char*>(std::malloc(std::size_t(img->bytes_per_line) * img->height));
    for (int y = 0; y < height; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(img->data + std::size_t(y) * img->bytes_per_line);
      for (int x = 0; x < width * 2; ++x) {
        const std::uint32_t g = std::uint32_t((x / 3 + y / 2) % 256) ^ (rng() & 0x3f);
        row[x] = g << 16 | ((g * 3) & 0xff) << 8 | ((255 - g) & 0xff);
      }
    }
    XMapRaised(dpy, motion);
    const std::int64_t end = fidelity_wall_ms() + std::int64_t(seconds * 1000);
    for (int frame = 0; fidelity_wall_ms() < end; ++frame) {
      XPutImage(dpy, motion, gc, img, (frame * 37) % width, 0, 0, 0, unsigned(width), unsigned(height));
      XSync(dpy, False);
      sleep_ms(16);
    }
    XDestroyImage(img);
  }

  void type_chars(int n) {
    const int columns = (tw - 16) / char_w;
    const std::string text_line = words(std::size_t(n));
    // On a blank line of its own near the top, as a prompt.
    const int base = 24 + 3 * line_h;
    XSetForeground(dpy, gc, 0xffffff);
    XFillRectangle(dpy, text_pix, gc, 0, base - line_h + 3, unsigned(tw), unsigned(line_h * 2));
    XClearArea(dpy, text, 0, base - line_h + 3, unsigned(tw), unsigned(line_h * 2), False);
    XSync(dpy, False);
    for (int i = 0; i < n; ++i) {
      const int col = i % columns, row = i / columns;
      XSetForeground(dpy, gc, 0x202020);
      XDrawString(dpy, text_pix, gc, 8 + col * char_w, base + row * line_h, &text_line[std::size_t(i)], 1);
      XClearArea(dpy, text, 8 + col * char_w, base + row * line_h - line_h, unsigned(char_w), unsigned(line_h + 2), False);
      XSync(dpy, False);
      sleep_ms(83);
    }
  }

  void scroll(double seconds) {
    const int columns = (tw - 16) / char_w;
    const std::int64_t end = fidelity_wall_ms() + std::int64_t(seconds * 1000);
    while (fidelity_wall_ms() < end) {
      XCopyArea(dpy, text_pix, text_pix, gc, 0, 24 + line_h, unsigned(tw), unsigned(th - 24 - line_h), 0, 24);
      XSetForeground(dpy, gc, 0xffffff);
      XFillRectangle(dpy, text_pix, gc, 0, th - line_h - 4, unsigned(tw), unsigned(line_h + 4));
      XSetForeground(dpy, gc, 0x202020);
      const std::string line = words(std::size_t(columns / 2 + int(rng() % unsigned(columns / 2))));
      XDrawString(dpy, text_pix, gc, 8, th - 6, line.c_str(), int(line.size()));
      XClearArea(dpy, text, 0, 24, unsigned(tw), unsigned(th - 24), False);
      XSync(dpy, False);
      sleep_ms(16);
    }
  }

  // The animation's place: the top right corner, below the masked top band. fidelity.sh masks it.
  static constexpr int kAnimationW = 640, kAnimationH = 360;
  int animation_x() const { return width - 16 - kAnimationW; }
  static constexpr int kAnimationY = 64;

  // A colour plasma that shifts every picture, with a grain moving two pixels a picture over it:
  // like video, it changes everywhere and costs more than the rate leaves at a sharp quantiser.
  // Drawn from a display connection of its own, 60 pictures a second.
  void run_animation(std::atomic<bool>& started) {
    Display* own = XOpenDisplay(DisplayString(dpy));
    if (!own) {
      started = true;
      return;
    }
    const int scr = DefaultScreen(own);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0;
    Window win = XCreateWindow(own, RootWindow(own, scr), animation_x(), kAnimationY, kAnimationW, kAnimationH, 0,
                               CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    GC own_gc = XCreateGC(own, win, 0, nullptr);
    XImage* img = XCreateImage(own, DefaultVisual(own, scr), unsigned(DefaultDepth(own, scr)), ZPixmap, 0, nullptr,
                               kAnimationW, kAnimationH, 32, 0);
    img->data = static_cast<char*>(std::malloc(std::size_t(img->bytes_per_line) * img->height));
    int wave[256];
    for (int i = 0; i < 256; ++i) wave[i] = int(std::lround(63.0 * std::sin(i * 2.0 * M_PI / 256.0)));
    std::mt19937 grain_rng(5);
    std::vector<int> grain(std::size_t(kAnimationW + 256) * kAnimationH);
    for (int& g : grain) g = int(grain_rng() % 25) - 12;
    XMapRaised(own, win);
    XSync(own, False);
    started = true;
    for (int t = 0; animating.load(); ++t) {
      const std::int64_t due = fidelity_wall_ms() + 16;
      for (int y = 0; y < kAnimationH; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(img->data + std::size_t(y) * img->bytes_per_line);
        const int* g = grain.data() + std::size_t(y) * (kAnimationW + 256) + (t * 2) % 256;
        const int wy = wave[(y * 2 + t * 3) & 255];
        for (int x = 0; x < kAnimationW; ++x) {
          const int v = 128 + wave[(x + t * 4) & 255] + wy / 2 + wave[((x + y) / 2 + t * 5) & 255] / 2;
          const int r = std::clamp(v + g[x], 0, 255), gr = std::clamp(255 - v / 2 + g[x], 0, 255),
                    b = std::clamp((v * 3) / 4 + 40 + g[x], 0, 255);
          row[x] = std::uint32_t(r) << 16 | std::uint32_t(gr) << 8 | std::uint32_t(b);
        }
      }
      XPutImage(own, win, own_gc, img, 0, 0, 0, 0, kAnimationW, kAnimationH);
      XSync(own, False);
      const std::int64_t left = due - fidelity_wall_ms();
      if (left > 0) sleep_ms(int(left));
    }
    XDestroyImage(img);
    XFreeGC(own, own_gc);
    XDestroyWindow(own, win);
    XCloseDisplay(own);
  }

  void animate() {
    if (animating.exchange(true)) return;
    std::atomic<bool> started{false};
    animation = std::thread([this, &started] { run_animation(started); });
    for (int i = 0; i < 500 && !started.load(); ++i) sleep_ms(2);
  }

  void stop_animation() {
    animating = false;
    if (animation.joinable()) animation.join();
  }

  void show_side() {
    fill_page(side_pix, side_w, side_h, 0x2d8a5d);
    XSetWindowBackgroundPixmap(dpy, side, side_pix);
    XMapRaised(dpy, side);
    XClearWindow(dpy, side);
  }

  void show_page() {
    fill_page(page_pix, width, height, 0x5d2d8a);
    XSetWindowBackgroundPixmap(dpy, page, page_pix);
    XMapRaised(dpy, page);
    XClearWindow(dpy, page);
  }

  void show_cover() {
    fill_page(cover_pix, tw / 2, th / 2, 0x8a3d2d);
    XSetWindowBackgroundPixmap(dpy, cover, cover_pix);
    XMapRaised(dpy, cover);
    XClearWindow(dpy, cover);
  }

  int run() {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string cmd;
      double arg = 0;
      in >> cmd >> arg;
      if (cmd == "show") show_text(false);
      else if (cmd == "showafter") show_text(true);
      else if (cmd == "motion") run_motion(arg);
      else if (cmd == "type") type_chars(int(arg));
      else if (cmd == "scroll") scroll(arg);
      else if (cmd == "cover") show_cover();
      else if (cmd == "close") XUnmapWindow(dpy, cover);
      else if (cmd == "animate") animate();
      else if (cmd == "still") stop_animation();
      else if (cmd == "side") show_side();
      else if (cmd == "noside") XUnmapWindow(dpy, side);
      else if (cmd == "page") show_page();
      else if (cmd == "nopage") XUnmapWindow(dpy, page);
      else if (cmd == "hide") {
        XUnmapWindow(dpy, cover);
        XUnmapWindow(dpy, text);
        XUnmapWindow(dpy, motion);
        XUnmapWindow(dpy, side);
        XUnmapWindow(dpy, page);
      } else if (cmd != "quiet") {
        std::printf("error unknown command %s\n", cmd.c_str());
        std::fflush(stdout);
        continue;
      }
      XSync(dpy, False);
      std::printf("ok %lld\n", static_cast<long long>(fidelity_wall_ms()));
      std::fflush(stdout);
    }
    stop_animation();
    return 0;
  }
};

// ---- compare ----

struct RootGrab {
  Display* dpy = nullptr;
  XShmSegmentInfo shm{};
  XImage* image = nullptr;
  int width = 0, height = 0;

  bool open(const char* name) {
    dpy = XOpenDisplay(name);
    if (!dpy || !XShmQueryExtension(dpy)) return false;
    const int screen = DefaultScreen(dpy);
    width = DisplayWidth(dpy, screen);
    height = DisplayHeight(dpy, screen);
    image = XShmCreateImage(dpy, DefaultVisual(dpy, screen), unsigned(DefaultDepth(dpy, screen)), ZPixmap, nullptr, &shm,
                            unsigned(width), unsigned(height));
    if (!image || image->bits_per_pixel != 32) return false;
    shm.shmid = shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
    if (shm.shmid < 0) return false;
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    if (!XShmAttach(dpy, &shm)) return false;
    XSync(dpy, False);
    shmctl(shm.shmid, IPC_RMID, nullptr);
    return true;
  }
  bool grab() { return XShmGetImage(dpy, RootWindow(dpy, DefaultScreen(dpy)), image, 0, 0, AllPlanes); }
  double luma(int x, int y) const {
    const auto p = *reinterpret_cast<const std::uint32_t*>(image->data + std::size_t(y) * image->bytes_per_line + std::size_t(x) * 4);
    return 0.2126 * double(p >> 16 & 0xff) + 0.7152 * double(p >> 8 & 0xff) + 0.0722 * double(p & 0xff);
  }
};

struct Rect {
  int x, y, w, h;
};

struct Sample {
  std::int64_t at = 0;
  int off = 0;
  double worst = 0;
};

Sample compare(const RootGrab& a, const RootGrab& b, const std::vector<Rect>& masks) {
  Sample s;
  const int w = std::min(a.width, b.width), h = std::min(a.height, b.height);
  for (int by = 0; by + 16 <= h; by += 16) {
    for (int bx = 0; bx + 16 <= w; bx += 16) {
      bool masked = false;
      for (const Rect& m : masks) {
        masked = masked || (bx < m.x + m.w && bx + 16 > m.x && by < m.y + m.h && by + 16 > m.y);
      }
      if (masked) continue;
      double sum = 0;
      for (int y = by; y < by + 16; ++y) {
        for (int x = bx; x < bx + 16; ++x) sum += std::abs(a.luma(x, y) - b.luma(x, y));
      }
      const double mean = sum / 256.0;
      s.worst = std::max(s.worst, mean);
      if (mean > 12.0) ++s.off;
    }
  }
  return s;
}

// How close the text is in the last grabs: the luma PSNR over the unmasked blocks whose luma on the
// host's screen spans more than 32 (text, not plain background), and the largest |ΔY| there.
struct TextFidelity {
  double psnr = 0;
  int max = 0;
};

TextFidelity text_fidelity(const RootGrab& a, const RootGrab& b, const std::vector<Rect>& masks) {
  TextFidelity out;
  double squares = 0;
  std::int64_t pixels = 0;
  for (int by = 0; by + 16 <= a.height; by += 16) {
    for (int bx = 0; bx + 16 <= a.width; bx += 16) {
      bool masked = false;
      for (const Rect& m : masks) {
        masked = masked || (bx < m.x + m.w && bx + 16 > m.x && by < m.y + m.h && by + 16 > m.y);
      }
      if (masked) continue;
      double low = 255, high = 0;
      for (int y = by; y < by + 16; ++y) {
        for (int x = bx; x < bx + 16; ++x) {
          low = std::min(low, a.luma(x, y));
          high = std::max(high, a.luma(x, y));
        }
      }
      if (high - low <= 32) continue;
      for (int y = by; y < by + 16; ++y) {
        for (int x = bx; x < bx + 16; ++x) {
          const double d = a.luma(x, y) - b.luma(x, y);
          squares += d * d;
          out.max = std::max(out.max, int(std::lround(std::abs(d))));
        }
      }
      pixels += 256;
    }
  }
  if (pixels == 0) return out;
  const double mse = squares / double(pixels);
  out.psnr = mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
  return out;
}

int run_compare(int argc, char** argv) {
  const char *host = nullptr, *viewer = nullptr;
  std::int64_t since = 0, span = 5200;
  bool since_stdin = false;
  std::vector<Rect> masks;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--host") host = argv[i + 1];
    else if (k == "--viewer") viewer = argv[i + 1];
    else if (k == "--since") {
      since_stdin = std::string(argv[i + 1]) == "-";
      since = std::atoll(argv[i + 1]);
    }
    else if (k == "--for") span = std::atoll(argv[i + 1]);
    else if (k == "--mask") {
      Rect r{};
      if (std::sscanf(argv[i + 1], "%d,%d,%d,%d", &r.x, &r.y, &r.w, &r.h) == 4) masks.push_back(r);
    }
  }
  RootGrab a, b;
  if (!host || !viewer || !a.open(host) || !b.open(viewer)) {
    std::fprintf(stderr, "cannot grab %s and %s\n", host ? host : "?", viewer ? viewer : "?");
    return 2;
  }
  if (a.width != b.width || a.height != b.height) {
    std::fprintf(stderr, "the displays differ in size: %dx%d and %dx%d\n", a.width, a.height, b.width, b.height);
    return 2;
  }
  // "-": the instant comes on standard input, once both displays are ready to grab, so a slow start
  // of this program on a loaded machine loses no samples. Grabbing goes on meanwhile: on a loaded
  // machine the instant comes a few hundred ms after the change it names, and the samples taken
  // since it are kept.
  constexpr std::int64_t kUnknown = -1;
  std::atomic<std::int64_t> since_at{since_stdin ? kUnknown : since};
  std::thread reader;
  if (since_stdin) {
    reader = std::thread([&] {
      long long value = 0;
      since_at = std::scanf("%lld", &value) == 1 ? value : 0;  // none: 0, and the loop ends at once
    });
  }
  const std::int64_t started = fidelity_wall_ms();
  std::vector<Sample> samples;
  bool grabbed = true;
  for (;;) {
    const std::int64_t at = fidelity_wall_ms(), from = since_at.load();
    if (from != kUnknown && at >= from + span) break;
    if (from == kUnknown && at >= started + 60'000) break;  // no instant within a minute
    if (!a.grab() || !b.grab()) {
      grabbed = false;
      break;
    }
    Sample s = compare(a, b, masks);
    s.at = at;
    samples.push_back(s);
    // Before the instant is known only the last few seconds matter.
    if (from == kUnknown && samples.size() > 4096) samples.erase(samples.begin(), samples.begin() + 2048);
  }
  if (reader.joinable()) {
    if (since_at.load() == kUnknown) {
      reader.detach();  // still waiting for standard input: ends with the program
      return 2;
    }
    reader.join();
  }
  since = since_at.load();
  if (!grabbed || since <= 0) return 2;
  std::erase_if(samples, [&](const Sample& s) { return s.at < since; });
  for (Sample& s : samples) {
    s.at -= since;
    if (std::getenv("FIDELITY_TRACE")) std::fprintf(stderr, "%lld off %d worst %.1f\n", (long long)s.at, s.off, s.worst);
  }
  if (samples.empty()) return 2;
  for (std::int64_t mark : {500, 1000, 2000, 5000}) {
    const Sample* pick = &samples.back();
    for (const Sample& s : samples) {
      if (s.at >= mark) {
        pick = &s;
        break;
      }
    }
    std::printf("%d %.1f ", pick->off, pick->worst);
  }
  std::int64_t settled = samples.back().off > 0 ? -1 : 0;
  if (settled == 0) {
    for (std::size_t i = samples.size(); i-- > 0;) {
      if (samples[i].off > 0) {
        settled = samples[std::min(i + 1, samples.size() - 1)].at;
        break;
      }
    }
    settled = std::max<std::int64_t>(settled, 0);
    if (samples.front().off == 0 && settled == 0) settled = std::max<std::int64_t>(samples.front().at, 0);
  }
  // The first sample after which no block was above 20 again.
  std::int64_t legible = -1;
  if (samples.back().worst <= 20.0) {
    legible = std::max<std::int64_t>(samples.front().at, 0);
    for (std::size_t i = samples.size(); i-- > 0;) {
      if (samples[i].worst > 20.0) {
        legible = samples[std::min(i + 1, samples.size() - 1)].at;
        break;
      }
    }
  }
  const TextFidelity text = text_fidelity(a, b, masks);
  std::printf("%lld %zu %lld %.1f %d\n", static_cast<long long>(settled), samples.size(), static_cast<long long>(legible),
              text.psnr, text.max);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "scene") {
    Scene scene;
    if (!scene.open()) {
      std::fprintf(stderr, "cannot open the display\n");
      return 2;
    }
    return scene.run();
  }
  if (argc >= 2 && std::string(argv[1]) == "compare") return run_compare(argc, argv);
  std::fprintf(stderr, "usage: molvex_fidelity_probe scene | compare --host :H --viewer :V --since MS [--for MS] [--mask X,Y,W,H]...\n");
  return 2;
}
