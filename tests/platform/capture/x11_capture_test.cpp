// Runs under tests/tools/with-xvfb (1920x1080x24, no monitor marked primary).
#include "platform/capture/capture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "media/capture_source.hpp"
#include "media/display_info.hpp"
#include "core/base/thread_priority.hpp"
#include "platform/capture/x11_grabber.hpp"
#include "platform/display/display.hpp"
#include "tests/platform/xtest/private_xvfb.hpp"

namespace {

using molvex_media::CapturedFrame;
using molvex_media::CaptureSource;
using molvex_media::DisplayInfo;

// Frames collected from the capture thread. Only the first keeps its picture: the source lends
// out a bounded number of pictures and skips grabs while all of them are held.
struct Collector {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<CapturedFrame> frames;

  molvex_media::FrameSink sink() {
    return [this](CapturedFrame f) {
      std::lock_guard lock(mutex);
      if (!frames.empty()) f.pixels.reset();
      frames.push_back(std::move(f));
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return frames.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
};

std::unique_ptr<CaptureSource> must_start(molvex_media::CaptureStart started) {
  if (auto* text = std::get_if<std::string>(&started)) ADD_FAILURE() << *text;
  auto* source = std::get_if<std::unique_ptr<CaptureSource>>(&started);
  return source ? std::move(*source) : nullptr;
}

// Test-side X connection that draws windows (gone when it closes) and defines monitors (which
// outlive it unless deleted).
class TestDisplay {
 public:
  TestDisplay() : dpy_(XOpenDisplay(nullptr)) {}
  ~TestDisplay() {
    if (!dpy_) return;
    for (Atom name : monitors_) XRRDeleteMonitor(dpy_, DefaultRootWindow(dpy_), name);
    XCloseDisplay(dpy_);
  }
  Display* get() { return dpy_; }

  // A solid override-redirect window: the server paints its background, no expose handling needed.
  Window solid(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = rgb;
    Window win = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(dpy_, win);
    XSync(dpy_, False);
    return win;
  }

  void add_monitor(const char* name, int x, int y, int w, int h) {
    XRRMonitorInfo* m = XRRAllocateMonitor(dpy_, 0);
    m->name = XInternAtom(dpy_, name, False);
    m->x = x;
    m->y = y;
    m->width = w;
    m->height = h;
    m->mwidth = w / 4;
    m->mheight = h / 4;
    XRRSetMonitor(dpy_, DefaultRootWindow(dpy_), m);
    monitors_.push_back(m->name);
    XFree(m);
    XSync(dpy_, False);
  }
  std::string atom_id(const char* name) { return std::to_string(XInternAtom(dpy_, name, False)); }

 private:
  Display* dpy_;
  std::vector<Atom> monitors_;
};

const DisplayInfo* find(const std::vector<DisplayInfo>& list, const std::string& id) {
  for (const auto& d : list) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

TEST(X11Displays, OneScreenIsTheMainDisplay) {
  auto list = molvex_media::list_displays();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "显示器 1");
  EXPECT_TRUE(list[0].primary);  // Xvfb marks none primary: the first stands in
  EXPECT_EQ(list[0].pixel_width, 1920u);
  EXPECT_EQ(list[0].pixel_height, 1080u);
  EXPECT_EQ(list[0].width, 1920.0);
  EXPECT_DOUBLE_EQ(list[0].scale, 1.0);
}

TEST(X11Displays, SecondVirtualMonitorIsListed) {
  TestDisplay x;
  ASSERT_TRUE(x.get());
  x.add_monitor("MOLVEX-RIGHT", 960, 0, 960, 1080);
  auto list = molvex_media::list_displays();
  ASSERT_EQ(list.size(), 2u);
  const DisplayInfo* right = find(list, x.atom_id("MOLVEX-RIGHT"));
  ASSERT_NE(right, nullptr);
  EXPECT_EQ(right->x, 960.0);
  EXPECT_EQ(right->pixel_width, 960u);
  // XRandR lists the new monitor first; with none marked primary the first listed is the main one.
  EXPECT_EQ(list[0].id, x.atom_id("MOLVEX-RIGHT"));
  EXPECT_TRUE(list[0].primary);
  EXPECT_FALSE(list[1].primary);
  EXPECT_EQ(list[1].name, "显示器 2");
}

int expected_y(int r, int g, int b) {
  double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return int(std::lround(16 + 219 * y / 255));
}
int expected_u(int r, int g, int b) {
  double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return int(std::lround(128 + 224 * (b - y) / 1.8556 / 255));
}
int expected_v(int r, int g, int b) {
  double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return int(std::lround(128 + 224 * (r - y) / 1.5748 / 255));
}

TEST(X11Capture, TestPictureConvertsToBt709LimitedRange) {
  TestDisplay x;
  ASSERT_TRUE(x.get());
  struct Patch {
    int x, y;
    unsigned long rgb;
  };
  const Patch patches[] = {{100, 100, 0xFF0000}, {300, 100, 0x00FF00}, {500, 100, 0x0000FF},
                           {700, 100, 0xFFFFFF}, {900, 100, 0x000000}, {1100, 100, 0x808080},
                           {1300, 600, 0xFFC020}};
  for (const auto& p : patches) x.solid(p.x, p.y, 128, 128, p.rgb);

  auto displays = molvex_media::list_displays();
  ASSERT_FALSE(displays.empty());
  Collector collector;
  auto source = must_start(molvex_media::start_capture(displays[0], 0, 30, collector.sink()));
  ASSERT_TRUE(source);
  EXPECT_EQ(source->size(), std::make_pair(1920u, 1080u));
  ASSERT_TRUE(collector.wait_for(1, std::chrono::seconds(10)));
  CapturedFrame frame;
  {
    std::lock_guard lock(collector.mutex);
    frame = collector.frames.front();
  }
  ASSERT_TRUE(frame.pixels);
  EXPECT_EQ(frame.width, 1920u);
  EXPECT_EQ(frame.height, 1080u);
  for (const auto& p : patches) {
    int r = int(p.rgb >> 16 & 0xFF), g = int(p.rgb >> 8 & 0xFF), b = int(p.rgb & 0xFF);
    std::uint32_t cx = std::uint32_t(p.x + 64), cy = std::uint32_t(p.y + 64);
    SCOPED_TRACE(::testing::Message() << std::hex << p.rgb);
    EXPECT_NEAR(frame.pixels->y_at(cx, cy), expected_y(r, g, b), 2);
    EXPECT_NEAR(frame.pixels->u_at(cx, cy), expected_u(r, g, b), 2);
    EXPECT_NEAR(frame.pixels->v_at(cx, cy), expected_v(r, g, b), 2);
  }
  EXPECT_EQ(source->stop_reason(), std::nullopt);
  EXPECT_EQ(source->error(), std::nullopt);
}

// The capture thread wakes for a moment's work at every change: it asks for the short slice, so on a
// core shared with the encoder it grabs soon after the change instead of after the encoder's slice.
TEST(X11Capture, GrabsOnAThreadWithTheShortSlice) {
  if (!molvex_core::thread_slice()) GTEST_SKIP() << "the kernel has no slice of a thread's own";
  auto displays = molvex_media::list_displays();
  ASSERT_FALSE(displays.empty());
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::chrono::microseconds> slice;
  bool delivered = false;
  auto source = must_start(molvex_media::start_capture(displays[0], 640, 30, [&](CapturedFrame) {
    std::lock_guard lock(mutex);
    if (!delivered) slice = molvex_core::thread_slice();
    delivered = true;
    cv.notify_all();
  }));
  ASSERT_TRUE(source);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return delivered; }));
  }
  source.reset();
  EXPECT_EQ(slice, molvex_core::kShortWorkSlice);
}

TEST(X11Capture, FittedSizeAtTheCappedRate) {
  // A window redrawn every 2 ms: the screen changes far faster than the cap.
  std::atomic<bool> drawing{true};
  std::thread painter([&] {
    TestDisplay x;
    if (!x.get()) return;
    Window win = x.solid(40, 40, 64, 64, 0x202020);
    for (unsigned long i = 0; drawing && i < 20000; ++i) {
      XSetWindowBackground(x.get(), win, (i & 1) ? 0xE0E0E0 : 0x202020);
      XClearWindow(x.get(), win);
      XSync(x.get(), False);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto displays = molvex_media::list_displays();
  ASSERT_FALSE(displays.empty());
  Collector collector;
  auto source = must_start(molvex_media::start_capture(displays[0], 960, 20, collector.sink()));
  ASSERT_TRUE(source);
  EXPECT_EQ(source->size(), std::make_pair(960u, 544u));  // 540 rounded to a multiple of 16
  // Run for at least a second and until three frames came (a loaded machine may deliver far fewer
  // than 20 a second); the cap is what the source promises over the time actually run, with one
  // grab of slack. An uncapped source would give hundreds.
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_TRUE(collector.wait_for(3, std::chrono::seconds(20)));
  source.reset();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  drawing = false;
  painter.join();
  std::size_t n = collector.count();
  EXPECT_GE(n, 3u);
  EXPECT_LE(double(n), 20.0 * seconds + 2.0);
  std::lock_guard lock(collector.mutex);
  for (const auto& f : collector.frames) {
    EXPECT_EQ(f.width, 960u);
    EXPECT_EQ(f.height, 544u);
  }
  EXPECT_EQ(collector.frames.front().pixels->width(), 960u);
  // Destroying the source waits for its thread: nothing arrives afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(collector.frames.size(), n);
}

// The voluntary context switches of a thread of this process so far (its wake-ups, mostly).
long voluntary_switches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

// A strip of 64 cells drawn one cell a millisecond, a new place each time (as a ticking clock or
// typing draws), and a stream capped at 5 a second: the stream wakes about once a grab (the first
// report, the cap, the grab's reply), not once a drawing.
TEST(X11Capture, AScreenDrawnFastWakesTheStreamAboutOnceAGrab) {
  std::atomic<bool> drawing{true};
  std::atomic<long> drawings{0};
  std::thread painter([&] {
    TestDisplay x;
    if (!x.get()) return;
    Window win = x.solid(40, 40, 640, 16, 0x202020);
    GC gc = XCreateGC(x.get(), win, 0, nullptr);
    for (unsigned long i = 0; drawing && i < 60000; ++i) {
      XSetForeground(x.get(), gc, (i / 64) & 1 ? 0xE0E0E0 : 0x202020);
      XFillRectangle(x.get(), win, gc, int(i % 64) * 10, 0, 10, 16);
      XSync(x.get(), False);
      drawings.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    XFreeGC(x.get(), gc);
  });
  auto displays = molvex_media::list_displays();
  ASSERT_FALSE(displays.empty());
  std::atomic<pid_t> stream_tid{0};
  std::atomic<long> frames{0};
  auto source = must_start(molvex_media::start_capture(displays[0], 0, 5, [&](CapturedFrame) {
    stream_tid.store(gettid());
    frames.fetch_add(1);
  }));
  ASSERT_TRUE(source);
  for (int i = 0; i < 1000 && frames.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(frames.load(), 2);
  const long switches_from = voluntary_switches(stream_tid.load()), frames_from = frames.load();
  const long drawings_from = drawings.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const long woke = voluntary_switches(stream_tid.load()) - switches_from, grabs = frames.load() - frames_from;
  const long drawn = drawings.load() - drawings_from;
  source.reset();
  drawing = false;
  painter.join();
  ASSERT_GE(switches_from, 0);
  ASSERT_GE(grabs, 1);
  EXPECT_GE(drawn, 20 * grabs) << "the screen must change far faster than the cap for this to say anything";
  EXPECT_LE(woke, 8 * grabs + 20) << grabs << " grabs, " << drawn << " drawings";
}

// A stream that ends leaves its grabber warm for the next one of the same display and size (a
// viewer connecting again): that stream's first picture is still the screen as it is now, whatever
// was drawn while no stream ran, and a stream of another size or rate gets a grabber of its own.
TEST(X11Capture, AStreamStartedAgainShowsTheScreenAsItIsNow) {
  auto displays = molvex_media::list_displays();
  ASSERT_FALSE(displays.empty());
  TestDisplay x;
  ASSERT_TRUE(x.get());
  struct Run {
    std::uint32_t max_width, fps;
    int grey;
    std::uint32_t width;
  };
  const Run runs[] = {{0, 30, 0x30, 1920}, {0, 30, 0x90, 1920}, {960, 30, 0xD0, 960},
                      {0, 30, 0x50, 1920}, {0, 20, 0xB0, 1920}, {0, 20, 0x70, 1920}};
  for (const Run& r : runs) {
    x.solid(200, 200, 120, 120, (unsigned long)(r.grey << 16 | r.grey << 8 | r.grey));
    Collector collector;
    auto source = must_start(molvex_media::start_capture(displays[0], r.max_width, r.fps, collector.sink()));
    ASSERT_TRUE(source);
    ASSERT_TRUE(collector.wait_for(1, std::chrono::seconds(10)));
    std::lock_guard lock(collector.mutex);
    const auto& pixels = collector.frames.front().pixels;
    ASSERT_TRUE(pixels);
    EXPECT_EQ(pixels->width(), r.width) << "grey " << r.grey;
    const std::uint32_t at = 260 * r.width / 1920;
    EXPECT_NEAR(pixels->y_at(at, at), expected_y(r.grey, r.grey, r.grey), 3) << "grey " << r.grey;
  }
}

// The kernel names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

// Once a stream has stopped no thread is named as a capture: the one that keeps its grabber warm
// (and drops it later) has a name of its own.
TEST(X11Capture, NoCaptureThreadIsNamedOnceTheStreamStopped) {
  auto displays = molvex_media::list_displays();
  ASSERT_FALSE(displays.empty());
  Collector collector;
  auto source = must_start(molvex_media::start_capture(displays[0], 640, 30, collector.sink()));
  ASSERT_TRUE(source);
  ASSERT_TRUE(collector.wait_for(1, std::chrono::seconds(10)));
  source.reset();
  const auto names = thread_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "molvex-capture"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "molvex-warm-cap"), 1);
}

TEST(X11Capture, StillScreenIsGrabbedWhenItChangesOrWhenAsked) {
  // The luma at the patch of every frame, read as it arrives (pictures are not kept).
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> lumas;
  auto sink = [&](CapturedFrame f) {
    std::lock_guard lock(mutex);
    lumas.push_back(f.pixels ? f.pixels->y_at(300, 300) : -1);
    cv.notify_all();
  };
  auto displays = molvex_media::list_displays();
  ASSERT_FALSE(displays.empty());
  TestDisplay x;
  ASSERT_TRUE(x.get());
  auto source = must_start(molvex_media::start_capture(displays[0], 0, 60, sink));
  ASSERT_TRUE(source);
  auto frames = [&] {
    std::lock_guard lock(mutex);
    return lumas.size();
  };
  // The first picture comes at once; a still screen then gives at most the once-a-second refresh,
  // not 60 a second.
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !lumas.empty(); }));
  }
  const auto still_from = std::chrono::steady_clock::now();
  const std::size_t before = frames();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const double still_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - still_from).count();
  EXPECT_LE(double(frames() - before), still_s + 1.0);
  // Each change is grabbed as it is drawn: ten grey levels in turn, each waited for. Found through
  // the once-a-second refresh alone, they would take ten seconds.
  const auto changes_from = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    const int grey = 0x20 + i * 0x14;
    x.solid(260, 260, 80, 80, (unsigned long)(grey << 16 | grey << 8 | grey));
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] {
      return !lumas.empty() && std::abs(lumas.back() - expected_y(grey, grey, grey)) <= 2;
    })) << "grey " << grey;
  }
  const double changes_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - changes_from).count();
  EXPECT_LT(changes_s, 8.0);
  // A grab asked for (a viewer has just connected) comes at once though nothing changed: ten
  // requests in turn, each waited for, would take ten seconds through the refresh alone.
  const auto asked_from = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    const std::size_t had = frames();
    source->request_frame();
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return lumas.size() > had; })) << "request " << i;
  }
  const double asked_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked_from).count();
  EXPECT_LT(asked_s, 8.0);
  EXPECT_EQ(source->stop_reason(), std::nullopt);
}

// Grabs of the changed rectangles only: each picture equals a whole grab of the screen, also when a
// change is drawn between the report and the grab (it is reported again and taken by the next one),
// and when the picture is made in a buffer that still holds an older picture (as the stream reuses
// its buffers): what changed since is brought over from the last picture.
TEST(X11Capture, ChangedRectanglesGrabbedEqualAWholeGrab) {
  using molvex_platform::capture::PixelBuffer;
  using molvex_platform::capture::PixelRect;
  TestDisplay x;
  ASSERT_TRUE(x.get());
  x.solid(0, 0, 1920, 1080, 0x304050);
  auto listed = molvex_platform::capture::x11_shareable_displays("");
  ASSERT_TRUE(std::holds_alternative<std::vector<molvex_platform::capture::ShareableDisplay>>(listed));
  const auto display = std::get<std::vector<molvex_platform::capture::ShareableDisplay>>(listed).front();
  std::string error;
  auto grabber = molvex_platform::capture::X11Grabber::create(
      "", display, {display.width, display.height, 30, true}, &error);
  ASSERT_TRUE(grabber) << error;
  ASSERT_TRUE(grabber->watch_changes());
  auto same = [](const PixelBuffer& a, const PixelBuffer& b) {
    for (std::uint32_t row = 0; row < a.height(); ++row) {
      if (!std::equal(a.y() + row * a.stride(), a.y() + row * a.stride() + a.width(), b.y() + row * b.stride())) {
        return ::testing::AssertionFailure() << "luma row " << row;
      }
      if (row % 2 == 0 && !std::equal(a.uv() + row / 2 * a.stride(), a.uv() + row / 2 * a.stride() + a.width(),
                                      b.uv() + row / 2 * b.stride())) {
        return ::testing::AssertionFailure() << "chroma row " << row / 2;
      }
    }
    return ::testing::AssertionSuccess();
  };
  auto reported = [&] {
    for (int i = 0; i < 500; ++i) {
      if (grabber->take_changes()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  auto since = [](const PixelBuffer& pic, const PixelBuffer& base) -> std::vector<PixelRect> {
    const auto* rects = pic.origin().changes_since(base.origin().serial);
    return rects ? *rects : std::vector<PixelRect>{{0, 0, 0, 0}};  // an empty rectangle: nothing said
  };
  ASSERT_TRUE(reported());  // the full-screen window
  PixelBuffer first(display.width, display.height), second(display.width, display.height),
      third(display.width, display.height), whole(display.width, display.height);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(grabber->grab(first));
  // Each picture says when its grab began.
  EXPECT_GE(first.taken_at(), before);
  EXPECT_LE(first.taken_at(), std::chrono::steady_clock::now());
  const PixelBuffer first_copy = first;
  // Odd edges: the rectangle widens to whole chroma blocks.
  x.solid(301, 501, 120, 61, 0xF0A020);
  ASSERT_TRUE(reported());
  // After the report, not in this grab: beside the rectangle, in its rows, and elsewhere.
  x.solid(700, 520, 50, 20, 0xE02020);
  x.solid(900, 800, 90, 40, 0x20E040);
  const auto second_from = std::chrono::steady_clock::now();
  ASSERT_TRUE(grabber->grab(second, &first));
  EXPECT_GE(second.taken_at(), second_from);
  EXPECT_NE(second.y_at(310, 510), first.y_at(310, 510));
  EXPECT_EQ(second.y_at(710, 530), first.y_at(710, 530));
  EXPECT_EQ(second.y_at(910, 810), first.y_at(910, 810));
  ASSERT_TRUE(reported());
  x.solid(1500, 100, 30, 30, 0x2020E0);
  ASSERT_TRUE(reported());
  ASSERT_TRUE(grabber->grab(third, &second));
  // The first buffer is reused: it held the first picture, and both changes since reach it.
  ASSERT_TRUE(grabber->grab(first, &third));
  ASSERT_TRUE(grabber->grab(whole));
  EXPECT_TRUE(same(third, whole));
  EXPECT_TRUE(same(first, whole));
  EXPECT_NE(third.y_at(910, 810), first_copy.y_at(910, 810));
  EXPECT_NE(third.y_at(1510, 110), first_copy.y_at(1510, 110));
  // Each picture is numbered; one made from others says what changed since each.
  EXPECT_NE(first_copy.origin().serial, 0u);
  EXPECT_TRUE(first_copy.origin().since.empty());
  EXPECT_EQ(since(second, first_copy), (std::vector<PixelRect>{{300, 500, 122, 62}}));
  EXPECT_EQ(since(third, second),
            (std::vector<PixelRect>{{700, 520, 50, 20}, {900, 800, 90, 40}, {1500, 100, 30, 30}}));
  EXPECT_EQ(since(third, first_copy), (std::vector<PixelRect>{{300, 500, 122, 62}, {700, 520, 50, 20},
                                                              {900, 800, 90, 40}, {1500, 100, 30, 30}}));
  EXPECT_TRUE(since(first, third).empty());
  EXPECT_TRUE(whole.origin().since.empty());
  EXPECT_LT(second.origin().serial, third.origin().serial);
  EXPECT_LT(third.origin().serial, first.origin().serial);
  EXPECT_LT(first.origin().serial, whole.origin().serial);
}

TEST(X11Capture, XErrorBecomesTheStopReason) {
  // A monitor reaching past the right edge of the screen: grabbing it is a BadMatch.
  TestDisplay x;
  ASSERT_TRUE(x.get());
  x.add_monitor("MOLVEX-OVER", 1800, 0, 400, 300);
  auto displays = molvex_media::list_displays();
  const DisplayInfo* over = find(displays, x.atom_id("MOLVEX-OVER"));
  ASSERT_NE(over, nullptr);
  Collector collector;
  auto source = must_start(molvex_media::start_capture(*over, 0, 30, collector.sink()));
  ASSERT_TRUE(source);
  for (int i = 0; i < 200 && !source->stop_reason(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(source->stop_reason());
  EXPECT_NE(source->stop_reason()->find("BadMatch"), std::string::npos) << *source->stop_reason();
  EXPECT_EQ(source->error(), std::nullopt);
  EXPECT_EQ(collector.count(), 0u);
}

TEST(X11Capture, LostServerBecomesTheStopReason) {
  molvex_test::PrivateXvfb server;
  ASSERT_TRUE(server.ready());
  auto provider = molvex_platform::display::make_x11_display_provider(server.name());
  auto displays = molvex_media::list_displays(*provider);
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].pixel_width, 640u);
  auto screen = molvex_platform::capture::make_x11_screen_capture(server.name());
  Collector collector;
  auto source = must_start(molvex_media::start_capture(displays[0], 0, 30, collector.sink(), *screen));
  ASSERT_TRUE(source);
  ASSERT_TRUE(collector.wait_for(1, std::chrono::seconds(10)));
  server.kill();
  for (int i = 0; i < 500 && !source->stop_reason(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(source->stop_reason(), "X 服务器连接已断开");
  EXPECT_EQ(source->error(), std::nullopt);
  // The process lives on, and listing the displays of the dead server simply finds none.
  EXPECT_TRUE(molvex_media::list_displays(*provider).empty());
}

}  // namespace
