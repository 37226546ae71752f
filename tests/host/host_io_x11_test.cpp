// Input, clipboard and cursor against a real X server (Xvfb from the test's wrapper, 1920 x 1080):
// the XTest injector behind the input worker, the X clipboard through xclip standing in for the
// shell's clipboard callbacks, and the XFixes cursor behind the cursor worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <mutex>
#include <thread>

// Before the X headers: X.h defines CursorShape as a macro.
#include "host/clipboard/clipboard_state.hpp"
#include "host/cursor/cursor_messages.hpp"
#include "host/cursor/cursor_worker.hpp"
#include "host/input/input_messages.hpp"
#include "input/input_worker.hpp"
#include "platform/injector/testing/x11_event_logger.hpp"

#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "core/base/json_read.hpp"

namespace molvex_host {
namespace {

namespace inj = molvex_platform::injector;
using namespace std::chrono_literals;
using Kind = inj::LoggedEvent::Kind;

std::string run(const std::string& command, const std::string& input = {}) {
  if (!input.empty() || command.find(" -i") != std::string::npos) {
    FILE* p = ::popen(command.c_str(), "w");
    if (!p) return "popen failed";
    std::fwrite(input.data(), 1, input.size(), p);
    ::pclose(p);
    return {};
  }
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

template <class F>
bool eventually(F&& done, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

molvex_media::DisplayInfo screen(double width = 1920, double height = 1080) {
  molvex_media::DisplayInfo d;
  d.id = "0";
  d.width = width;
  d.height = height;
  d.pixel_width = 1920;
  d.pixel_height = 1080;
  d.primary = true;
  return d;
}

class HostInputX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = inj::X11EventLogger::open();
    ASSERT_TRUE(logger_) << "no X display";
    worker_ = molvex_input::start_input_worker("linux", {});
  }
  void TearDown() override {
    if (worker_.thread.joinable()) molvex_input::drop_input_worker(worker_);
  }
  // What the session does with one input message.
  bool forward(std::string_view text, bool from_input = false) {
    auto m = molvex_core::json_read(text);
    if (!m) return false;
    auto events = input_events_from_message(state_, *m, from_input);
    bool sent = !events.empty();
    for (auto& event : events) {
      std::string platform = input_platform(event, *m, "win");
      sent = worker_.sender.send(input_msg_for(std::move(event), std::move(platform), display_)) ==
                 molvex_input::InputSender::Result::sent && sent;
    }
    return sent;
  }

  std::unique_ptr<inj::X11EventLogger> logger_;
  molvex_input::InputWorker worker_;
  InputMoveState state_;
  molvex_media::DisplayInfo display_ = screen();
};

TEST_F(HostInputX11Test, PointerMovesMoveThePointer) {
  forward(R"({"t":"mm","x":0.25,"y":0.5,"q":1})", true);
  EXPECT_TRUE(eventually([] { return run("xdotool getmouselocation").starts_with("x:480 y:540 "); }))
      << run("xdotool getmouselocation");
  forward(R"({"t":"mm","x":1.5,"y":0.75,"q":2})");
  EXPECT_TRUE(eventually([] { return run("xdotool getmouselocation").starts_with("x:1919 y:810 "); }))
      << run("xdotool getmouselocation");
  // A late move on the input channel does not move it back.
  EXPECT_FALSE(forward(R"({"t":"mm","x":0,"y":0,"q":1})", true));
}

TEST_F(HostInputX11Test, ReleaseAllReleasesWhatIsHeld) {
  forward(R"({"t":"mm","x":0.1,"y":0.1})");
  forward(R"({"t":"kd","code":"ShiftLeft"})");
  forward(R"({"t":"kd","code":"KeyA"})");
  forward(R"({"t":"md","b":0})");
  logger_->wait_for([](const auto& ev) { return !ev.empty() && ev.back().kind == Kind::button_press; }, 5s);
  EXPECT_EQ(logger_->keys_down().size(), 1u);  // Shift; the letter is released right after its press
  EXPECT_TRUE(logger_->pointer_state() & inj::kXButton1Mask);
  EXPECT_TRUE(forward(R"({"t":"release-all"})"));
  EXPECT_TRUE(eventually([&] { return logger_->keys_down().empty() && !(logger_->pointer_state() & inj::kXButton1Mask); }));
}

// The wire carries key positions, not text: CJK text reaches the host as clipboard text that the
// viewer's paste shortcut then inserts. Both halves against the real server.
TEST_F(HostInputX11Test, CjkTextArrivesThroughTheClipboardAndPasteShortcut) {
  ClipboardSync sync;
  const std::string text = "你好，世界：中文输入";
  ASSERT_TRUE(apply_remote_clipboard(sync, text));
  run("xclip -selection clipboard -i", text);
  // xclip serves the selection from a child of its own, which may not own it yet when we ask.
  EXPECT_TRUE(eventually([&] { return run("xclip -selection clipboard -o") == text; }, 15s))
      << run("xclip -selection clipboard -o");
  // A Mac viewer's Command+V menu shortcut is remapped for this host: Control+V.
  forward(R"({"t":"combo","keys":["MetaLeft","KeyV"],"fromPlatform":"mac"})");
  auto events = logger_->wait_for(
      [](const auto& ev) {
        return std::count_if(ev.begin(), ev.end(), [](const auto& e) { return e.kind == Kind::key_release; }) >= 2;
      },
      5s);
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0].keysym, 0xffe3u);  // Control_L
  EXPECT_EQ(events[1].keysym, static_cast<unsigned long>('v'));
  EXPECT_TRUE(events[1].state & inj::kXControlMask);
}

TEST(HostClipboardX11, TextGoesBothWaysWithoutEcho) {
  // The shell's clipboard callbacks, played by xclip on the X clipboard.
  auto get = [] { return run("xclip -selection clipboard -o 2>/dev/null"); };
  auto set = [](const std::string& text) { run("xclip -selection clipboard -i", text); };
  auto blocking = [](std::function<void()> job) { std::thread(std::move(job)).join(); };
  ClipboardSync sync;
  std::vector<std::pair<std::string, bool>> reads;
  // The read job as the session runs it: the callback on a blocking thread, the result posted back.
  auto read = [&](bool initial) { blocking([&] { reads.emplace_back(get(), initial); }); };

  set("host text before the session");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(clip_on_ctrl_open(sync, t0));
  read(true);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_FALSE(clip_on_read(sync, reads.back().first, reads.back().second).clip);

  // Viewer → host: the text lands in the X clipboard and is not sent back.
  const std::string from_viewer = "来自控制端的文字 ✓";
  ASSERT_TRUE(apply_remote_clipboard(sync, from_viewer));
  blocking([&] { set(from_viewer); });
  EXPECT_EQ(run("xclip -selection clipboard -o"), from_viewer);
  ASSERT_TRUE(clip_poll_due(sync, true, t0 + 1s));
  read(false);
  EXPECT_FALSE(clip_on_read(sync, reads.back().first, reads.back().second).clip);

  // Host → viewer: a new text copied on the host is sent once.
  set("复制于被控端");
  ASSERT_TRUE(clip_poll_due(sync, true, t0 + 2s));
  read(false);
  auto reply = clip_on_read(sync, reads.back().first, reads.back().second);
  ASSERT_TRUE(reply.clip);
  EXPECT_EQ(reply.clip->dump(), R"({"t":"clip","text":"复制于被控端"})");
  clip_sent(sync, "复制于被控端");
  ASSERT_TRUE(clip_poll_due(sync, true, t0 + 3s));
  read(false);
  EXPECT_FALSE(clip_on_read(sync, reads.back().first, reads.back().second).clip);
}

// A full-screen window whose cursor the test sets.
class CursorWindow {
 public:
  CursorWindow() : dpy_(XOpenDisplay(nullptr)) {
    if (!dpy_) return;
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWOverrideRedirect, &attrs);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
  }
  ~CursorWindow() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  explicit operator bool() const { return dpy_ != nullptr; }
  void use_theme(const char* name) {
    XDefineCursor(dpy_, win_, XcursorLibraryLoadCursor(dpy_, name));
    XSync(dpy_, False);
  }
  void warp(int x, int y) {
    XWarpPointer(dpy_, None, DefaultRootWindow(dpy_), 0, 0, 0, 0, x, y);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
  Window win_ = 0;
};

TEST(HostCursorX11, ShapesAndPositionsFromTheRealCursor) {
  CursorWindow window;
  ASSERT_TRUE(window);
  window.use_theme("xterm");
  window.warp(480, 270);
  std::mutex mutex;
  std::vector<CursorReading> samples;
  // The session's view: the left half of the screen is the captured display.
  auto worker = start_cursor_worker(screen(960, 1080), [&](CursorReading s) {
    std::lock_guard lock(mutex);
    samples.push_back(std::move(s));
  });
  CursorReportState report;
  std::vector<std::string> sent;
  std::size_t seen = 0;
  auto drain = [&] {
    std::lock_guard lock(mutex);
    for (; seen < samples.size(); ++seen) {
      if (auto m = cursor_message(report, samples[seen])) {
        cursor_message_sent(report, *m);
        sent.push_back(m->dump());
      }
    }
  };
  auto has = [&](const std::string& m) {
    drain();
    return std::find(sent.begin(), sent.end(), m) != sent.end();
  };
  EXPECT_TRUE(eventually([&] { return has(R"({"t":"cur","x":0.5,"y":0.25,"s":"text"})"); })) << fmt::format("{}", fmt::join(sent, " "));
  window.use_theme("hand2");
  EXPECT_TRUE(eventually([&] { return has(R"({"t":"cur","x":0.5,"y":0.25,"s":"hand"})"); })) << fmt::format("{}", fmt::join(sent, " "));
  window.warp(1500, 270);  // onto the other half: hidden
  EXPECT_TRUE(eventually([&] { return has(R"({"t":"cur","hide":true})"); }));
  window.warp(240, 540);  // back, same shape: no "s"
  EXPECT_TRUE(eventually([&] { return has(R"({"t":"cur","x":0.25,"y":0.5})"); })) << fmt::format("{}", fmt::join(sent, " "));
  // The display switch: the right half is now the captured one.
  worker->store_current_display([] {
    auto d = screen(960, 1080);
    d.x = 960;
    return d;
  }());
  window.warp(1440, 540);
  EXPECT_TRUE(eventually([&] { return has(R"({"t":"cur","x":0.5,"y":0.5})"); })) << fmt::format("{}", fmt::join(sent, " "));
  worker.reset();
}

// A still pointer costs a look now and then, not one every poll interval; moved by a device (XTest
// here, as the input worker moves it) it is read and reported again.
TEST(HostCursorX11, AStillPointerIsReadOnlyNowAndThen) {
  CursorWindow window;
  ASSERT_TRUE(window);
  window.use_theme("xterm");
  window.warp(480, 270);
  std::mutex mutex;
  std::vector<CursorReading> samples;
  std::atomic<int> reads{0};
  auto worker = start_cursor_worker(
      screen(960, 1080),
      [&](CursorReading s) {
        std::lock_guard lock(mutex);
        samples.push_back(std::move(s));
      },
      [&reads] {
        CursorProbe probe = make_desktop_cursor_probe();
        probe.pointer = [inner = probe.pointer, &reads] {
          reads.fetch_add(1);
          return inner();
        };
        return probe;
      });
  auto reported_at = [&](double x, double y) {
    std::lock_guard lock(mutex);
    return std::any_of(samples.begin(), samples.end(),
                       [&](const CursorReading& r) { return r.inside && r.x == x && r.y == y; });
  };
  ASSERT_TRUE(eventually([&] { return reported_at(0.5, 0.25); }));
  const int reads_from = reads.load();
  const auto still_from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1500ms);
  const double still_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - still_from).count();
  // Polling at its pace reads about 60 times a second.
  EXPECT_LE(reads.load() - reads_from, int(still_s * 8) + 2);
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_TRUE(dpy);
  XTestFakeMotionEvent(dpy, -1, 240, 540, CurrentTime);
  XSync(dpy, False);
  EXPECT_TRUE(eventually([&] { return reported_at(0.25, 0.5); }));
  XCloseDisplay(dpy);
  worker.reset();
}

}  // namespace
}  // namespace molvex_host
