// Switching displays with real X11 capture: two virtual monitors on the test's Xvfb screen
// (xrandr --setmonitor), and the picture our answering peer decodes changes size with the switch.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "tests/host/host_fixture.hpp"

// After the harness: Xlib's macros (None, Bool, Status) would clash with the test headers.
#include <X11/Xlib.h>

namespace molvex_host::testing {
namespace {

// Decodes the viewer's track until a picture of the wanted size comes out (bounded).
bool decodes_size(rtc::RemoteVideoTrack& track, H264Depacketizer& depacketizer, Decoder& decoder, int want_w,
                  int want_h, std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto read = track.read_rtp(50ms);
    auto* packet = std::get_if<rtc::RtpPacketIn>(&read);
    if (!packet) continue;
    auto frame = depacketizer.push(*packet);
    if (!frame) continue;
    int w = 0, h = 0;
    if (decoder.decode(frame->annexb, &w, &h) > 0 && w == want_w && h == want_h) return true;
  }
  return false;
}

// The screen split into two virtual monitors, and their IDs as the session lists them.
struct Monitors {
  std::string left, right;  // 1280x720 and 640x360
};

// Once per process: the server refuses a monitor whose name it already has.
void split_screen() {
  static bool split = false;
  if (split) return;
  ASSERT_EQ(std::system("xrandr --setmonitor mx-left 1280/338x720/190+0+0 none >/dev/null 2>&1"), 0);
  ASSERT_EQ(std::system("xrandr --setmonitor mx-right 640/169x360/95+1280+0 none >/dev/null 2>&1"), 0);
  split = true;
}

Monitors monitors_of(const Json& displays) {
  Monitors m;
  for (const auto& d : displays["list"]) {
    if (d["width"] == 1280 && d["height"] == 720) m.left = d["id"];
    if (d["width"] == 640 && d["height"] == 360) m.right = d["id"];
  }
  return m;
}

// Keeps both monitors changing about 60 times a second, so that video flows all the time.
class ScreenPainter {
 public:
  ScreenPainter() : thread_([this] { run(); }) {}
  ~ScreenPainter() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return;
    Window root = DefaultRootWindow(dpy);
    GC gc = XCreateGC(dpy, root, 0, nullptr);
    for (unsigned frame = 0; !stop_; ++frame) {
      XSetForeground(dpy, gc, (0x102030u * frame) & 0xFFFFFFu);
      XFillRectangle(dpy, root, gc, static_cast<int>(frame * 37 % 1000), static_cast<int>(frame * 23 % 500), 220, 160);
      XFillRectangle(dpy, root, gc, 1280 + static_cast<int>(frame * 17 % 500), static_cast<int>(frame * 11 % 300), 120, 60);
      XSync(dpy, False);
      std::this_thread::sleep_for(16ms);
    }
    XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A started session and what its first "displays" said.
struct Connected {
  std::shared_ptr<rtc::DataChannel> ctrl;
  Json displays;
  Monitors monitors;
};

// Starts the session; the test fails unless both monitors are listed.
void connect(HostHarness& h, Connected& out) {
  h.start();
  ASSERT_TRUE(h.log.wait([&] { return !h.log.connected.empty(); }));
  out.ctrl = h.viewer.channel("ctrl");
  ASSERT_TRUE(out.ctrl);
  auto displays = h.viewer.next_message(*out.ctrl, "displays");
  ASSERT_TRUE(displays);
  out.displays = *displays;
  out.monitors = monitors_of(*displays);
  ASSERT_FALSE(out.monitors.left.empty() || out.monitors.right.empty()) << displays->dump();
}

HostHarness::Options real_capture_options() {
  HostHarness::Options o;
  o.real_capture = true;
  o.quality = "balanced";
  return o;
}

TEST(HostDisplaySwitch, ASecondVirtualMonitorChangesThePictureSizeTheViewerDecodes) {
  split_screen();
  HostHarness h(real_capture_options());
  Connected c;
  ASSERT_NO_FATAL_FAILURE(connect(h, c));
  auto& ctrl = c.ctrl;
  const auto [left, right] = c.monitors;
  // None is primary under Xvfb: the first listed monitor is captured.
  EXPECT_EQ(c.displays["current"], left) << c.displays.dump();

  auto track = h.viewer.track();
  ASSERT_TRUE(track);
  H264Depacketizer depacketizer;
  Decoder decoder;
  ASSERT_TRUE(decodes_size(*track, depacketizer, decoder, 1280, 720));

  ASSERT_TRUE(h.viewer.send(*ctrl, Json{{"t", "switch-display"}, {"id", right}}));
  auto switched = h.viewer.next_message(*ctrl, "displays", 20s);
  ASSERT_TRUE(switched);
  EXPECT_EQ((*switched)["current"], right);
  EXPECT_TRUE(decodes_size(*track, depacketizer, decoder, 640, 360));

  // And back, by the id as a number when it is one (the viewer may send either form).
  Json back_id = left;
  if (left.find_first_not_of("0123456789") == std::string::npos) back_id = std::stoll(left);
  ASSERT_TRUE(h.viewer.send(*ctrl, Json{{"t", "switch-display"}, {"id", back_id}}));
  switched = h.viewer.next_message(*ctrl, "displays", 20s);
  ASSERT_TRUE(switched);
  EXPECT_EQ((*switched)["current"], left);
  EXPECT_TRUE(decodes_size(*track, depacketizer, decoder, 1280, 720));

  ASSERT_TRUE(h.inbox_.send(Json::parse(R"({"kind":"hangup","reason":"user"})")));
  ASSERT_TRUE(h.wait_done());
  EXPECT_EQ(h.log.ends_copy(), std::vector<std::string>{"user"});
}

// A hostile viewer queues thousands of requests that each reopen the capture, then the session
// ends: the host user's stop, a hangup or the viewer closing the connection ends it within
// seconds (not after the queue), and no video packet leaves after the end.
TEST(HostDisplaySwitch, AnEndDoesNotWaitBehindQueuedReopens) {
  struct Case {
    const char* name;
    int requests;
    std::function<Json(int i, const Monitors&)> request;
    std::function<void(HostHarness&)> end;
    bool reported;  // on_end marks the end; else the end is the shell's stop call returning
  };
  const auto switches = [](int i, const Monitors& m) {
    return Json{{"t", "switch-display"}, {"id", i % 2 ? m.left : m.right}};
  };
  const auto mixed = [](int i, const Monitors& m) {
    static const char* kLevels[] = {"smooth", "balanced", "hd"};
    if (i % 2) return Json{{"t", "switch-display"}, {"id", i % 4 == 1 ? m.right : m.left}};
    return Json{{"t", "quality"}, {"level", kLevels[(i / 2) % 3]}};
  };
  const auto hangup = [](HostHarness& h) {
    ASSERT_TRUE(h.inbox_.send(Json::parse(R"({"kind":"hangup","reason":"user"})")));
  };
  const Case cases[] = {
      {"switches, shell stop", 4096, switches, [](HostHarness& h) { h.stop_inbox(); }, false},
      {"mixed, shell stop", 4000, mixed, [](HostHarness& h) { h.stop_inbox(); }, false},
      {"switches, hangup", 4096, switches, hangup, true},
      {"switches, viewer closes", 4096, switches, [](HostHarness& h) { h.viewer.pc()->close(); }, true},
  };
  split_screen();
  ScreenPainter painter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stopped{false};
    std::atomic<CallbackLog*> log{nullptr};
    std::atomic<int> video{0}, late{0};
    auto o = real_capture_options();
    o.host_hook = [&](rtc::PacketDirection d, std::span<const std::uint8_t> p) {
      const bool rtp = p.size() >= 12 && p[0] >= 128 && p[0] <= 191 && !(p[1] >= 192 && p[1] <= 223);
      if (d == rtc::PacketDirection::send && rtp) {
        ++video;
        CallbackLog* reported = log.load();
        if (stopped.load() || (reported && reported->end_count() > 0)) ++late;
      }
      return rtc::PacketVerdict{};
    };
    HostHarness h(o);
    log = &h.log;
    Connected connected;
    ASSERT_NO_FATAL_FAILURE(connect(h, connected));
    auto& ctrl = connected.ctrl;
    const Monitors& m = connected.monitors;
    const auto streaming_by = std::chrono::steady_clock::now() + 20s;
    while (video.load() == 0 && std::chrono::steady_clock::now() < streaming_by) std::this_thread::sleep_for(10ms);
    ASSERT_GT(video.load(), 0);

    for (int i = 0; i < c.requests; ++i) ASSERT_TRUE(h.viewer.send(*ctrl, c.request(i, m))) << i;
    // Every request has reached the host before the end.
    const auto sent_by = std::chrono::steady_clock::now() + 20s;
    while ((ctrl->buffered_amount() > 0 || !ctrl->fully_acknowledged()) && std::chrono::steady_clock::now() < sent_by) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(ctrl->buffered_amount(), 0u);

    const auto begin = std::chrono::steady_clock::now();
    c.end(h);
    if (!c.reported) stopped = true;
    ASSERT_TRUE(h.wait_done(30s));
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(h.log.end_count(), c.reported ? 1u : 0u);
    EXPECT_EQ(late.load(), 0) << "of " << video.load() << " video packets";
  }
}

}  // namespace
}  // namespace molvex_host::testing
