#include "platform/glview/picture_view.hpp"
#include "platform/glview/presenter.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

namespace molvex_platform::glview {
namespace {

using Clock = std::chrono::steady_clock;

// Iterates the main loop until `done` or the time is up.
template <class Pred>
bool pump_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct Rgb {
  int r, g, b;
};

Rgb pixel_at(GtkWidget* window, int x, int y) {
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(gtk_widget_get_window(window), x, y, 1, 1);
  if (!pb) return {-1, -1, -1};
  const guchar* p = gdk_pixbuf_get_pixels(pb);
  Rgb c{p[0], p[1], p[2]};
  g_object_unref(pb);
  return c;
}

// A pixel of the window and the colour expected there, within a tolerance per channel.
struct PixelProbe {
  int x, y;
  Rgb want;
};

void expect_pixels(GtkWidget* window, std::initializer_list<PixelProbe> probes, int tolerance) {
  for (const PixelProbe& p : probes) {
    Rgb c = pixel_at(window, p.x, p.y);
    SCOPED_TRACE(testing::Message() << "at " << p.x << "," << p.y << " got " << c.r << "," << c.g << "," << c.b);
    EXPECT_NEAR(c.r, p.want.r, tolerance);
    EXPECT_NEAR(c.g, p.want.g, tolerance);
    EXPECT_NEAR(c.b, p.want.b, tolerance);
  }
}

// A picture of four solid quadrants: red, green / blue, white (BT.601 limited range).
struct Quadrants {
  int w, h;
  std::vector<std::uint8_t> y, u, v;
  Quadrants(int width, int height) : w(width), h(height) {
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    y.resize(static_cast<std::size_t>(w * h));
    u.resize(static_cast<std::size_t>(cw * ch));
    v.resize(u.size());
    struct Yuv { std::uint8_t y, u, v; };
    const Yuv colours[4] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {235, 128, 128}};
    auto colour = [&](int px, int py) { return colours[(py >= h / 2 ? 2 : 0) + (px >= w / 2 ? 1 : 0)]; };
    for (int py = 0; py < h; ++py)
      for (int px = 0; px < w; ++px) y[static_cast<std::size_t>(py * w + px)] = colour(px, py).y;
    for (int py = 0; py < ch; ++py)
      for (int px = 0; px < cw; ++px) {
        u[static_cast<std::size_t>(py * cw + px)] = colour(px * 2, py * 2).u;
        v[static_cast<std::size_t>(py * cw + px)] = colour(px * 2, py * 2).v;
      }
  }
  PictureFrame frame() const {
    PictureFrame f;
    f.width = w;
    f.height = h;
    f.y = y.data();
    f.u = u.data();
    f.v = v.data();
    f.y_stride = w;
    f.u_stride = f.v_stride = (w + 1) / 2;
    return f;
  }
};

// Every case runs with both presenters: the GL area, and the drawing area the software presenter
// paints with cairo.
class PictureViewTest : public testing::TestWithParam<Presenter> {
 protected:
  void SetUp() override {
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    area = GetParam() == Presenter::gl ? gtk_gl_area_new() : gtk_drawing_area_new();
    gtk_container_add(GTK_CONTAINER(window), area);
    gtk_widget_show(window);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window); }));
    ASSERT_TRUE(g_main_context_acquire(nullptr));
  }
  void TearDown() override {
    if (window) gtk_widget_destroy(window);
    pump_until([] { return true; });
    g_main_context_release(nullptr);
  }
  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;
};

TEST_P(PictureViewTest, DrawsThePictureInsideTheBoxAndReportsEstimatedPresentation) {
  ASSERT_FALSE(gl_probe_device().has_value());
  auto attached = PictureView::attach(area);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<PictureView>>(attached)) << std::get<std::string>(attached);
  auto view = std::get<std::shared_ptr<PictureView>>(attached);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_allocated_width(area) == 400; }));

  Quadrants q(64, 32);
  bool presented = false, estimated = false;
  ASSERT_TRUE(view->acquire());
  PictureDraw d;
  d.frame = q.frame();
  d.drawable_w = 400;
  d.drawable_h = 300;
  d.x = 100, d.y = 50, d.w = 200, d.h = 100;  // the page's box, top-left origin
  d.on_presented = [&](Clock::time_point, bool est) {
    presented = true;
    estimated = est;
  };
  ASSERT_FALSE(view->submit(std::move(d)).has_value());
  EXPECT_TRUE(view->acquire()) << "a waiting picture is replaced, never waited for";
  ASSERT_TRUE(pump_until([&] { return presented; }));
  EXPECT_TRUE(estimated);
  EXPECT_TRUE(view->acquire());
  pump_until([] { return false; }, std::chrono::milliseconds(100));

  expect_pixels(window,
                {{110, 60, {255, 0, 0}}, {290, 60, {0, 255, 0}}, {110, 140, {0, 0, 255}}, {290, 140, {255, 255, 255}},
                 {50, 20, {0, 0, 0}}, {350, 250, {0, 0, 0}}, {99, 100, {0, 0, 0}}, {300, 100, {0, 0, 0}}},
                6);
  auto stats = view->stats_json();
  EXPECT_EQ(stats["handlers"], 1);
  EXPECT_EQ(stats["notShown"], 1);
  // Only counters that count: no wait times, timeouts or "shown" that would always read 0.
  std::vector<std::string> keys;
  for (const auto& [key, value] : stats.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"waits", "handlers", "notShown"}));

  // A second attach to the same area shares its surface rather than stacking another.
  auto again = PictureView::attach(area);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<PictureView>>(again));
  EXPECT_EQ(std::get<std::shared_ptr<PictureView>>(again)->stats_json()["waits"], stats["waits"]);

  // Once the window is gone, submitting fails instead of drawing into nothing.
  gtk_widget_destroy(window);
  window = nullptr;
  pump_until([] { return false; }, std::chrono::milliseconds(50));
  PictureDraw late;
  EXPECT_TRUE(view->submit(std::move(late)).has_value());
}

// The render thread submits faster than the main thread draws: only the newest picture waits.
// Replaced pictures are dropped (never drawn, never reported, their planes released at once); a
// redraw of the same picture keeps that picture's report; nothing is reported twice.
TEST_P(PictureViewTest, ANewerPictureReplacesTheWaitingOneAndNoReportIsLostOrRepeated) {
  auto attached = PictureView::attach(area);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<PictureView>>(attached)) << std::get<std::string>(attached);
  auto view = std::get<std::shared_ptr<PictureView>>(attached);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_allocated_width(area) == 400; }));

  Quadrants q(64, 32);
  struct Log {
    int presented = 0, dropped = 0;
  };
  std::vector<Log> logs(4);
  auto draw = [&](std::size_t i, std::shared_ptr<const void> keep) {
    PictureDraw d;
    d.frame = q.frame();
    d.frame->keep = std::move(keep);
    d.drawable_w = 400;
    d.drawable_h = 300;
    d.w = 400, d.h = 300;
    d.on_presented = [&logs, i](Clock::time_point, bool) { ++logs[i].presented; };
    d.on_dropped = [&logs, i] { ++logs[i].dropped; };
    return d;
  };
  const auto before = view->frames_drawn();
  auto first = std::make_shared<int>(1), second = std::make_shared<int>(2);
  std::weak_ptr<const void> first_planes = first;
  // 0 and 1: two pictures before the main thread ran; 2: a redraw of picture 1 (same planes).
  ASSERT_TRUE(view->acquire());
  ASSERT_FALSE(view->submit(draw(0, std::move(first))).has_value());
  ASSERT_FALSE(view->submit(draw(1, second)).has_value());
  EXPECT_TRUE(first_planes.expired()) << "a replaced picture's planes are released at once";
  ASSERT_FALSE(view->submit(draw(2, second)).has_value());
  second.reset();
  ASSERT_TRUE(pump_until([&] { return logs[2].presented == 1; }));
  pump_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(logs[0].dropped, 1);
  EXPECT_EQ(logs[0].presented, 0);
  EXPECT_EQ(logs[1].dropped, 0) << "a redraw of the same picture must not drop its report";
  EXPECT_EQ(logs[1].presented, 1);
  EXPECT_EQ(logs[2].dropped, 0);
  EXPECT_EQ(logs[2].presented, 1);
  EXPECT_EQ(view->frames_drawn() - before, 1u) << "the replaced pictures were not drawn";

  // Once the main thread has taken a picture, the next one asks for a render of its own.
  ASSERT_FALSE(view->submit(draw(3, std::make_shared<int>(3))).has_value());
  ASSERT_TRUE(pump_until([&] { return logs[3].presented == 1; }));
  pump_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(logs[3].dropped, 0);
  EXPECT_EQ(logs[3].presented, 1);
  EXPECT_EQ(logs[1].presented, 1);
  EXPECT_EQ(view->frames_drawn() - before, 2u);
  EXPECT_EQ(view->stats_json()["handlers"], 2) << "one handler call per drawn picture (1 and its redraw 2, then 3)";
}

// The viewer page is see-through while it waits for a session's first picture: until then the area
// shows the page's light backdrop (never black), and a new session on the same window starts from it
// again, not from the last session's picture.
TEST_P(PictureViewTest, ShowsThePagesBackdropUntilASessionsFirstPicture) {
  auto attached = PictureView::attach(area);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<PictureView>>(attached)) << std::get<std::string>(attached);
  auto view = std::get<std::shared_ptr<PictureView>>(attached);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_allocated_width(area) == 400; }));
  const std::vector<std::pair<int, int>> probes = {{5, 5}, {110, 60}, {290, 140}, {395, 295}};
  // The page's gradient runs from #f5f5f7 to #e8e8ed; the GL presenter clears with its middle.
  auto expect_backdrop = [&](const char* when) {
    pump_until([] { return false; }, std::chrono::milliseconds(100));
    for (auto [x, y] : probes) {
      const Rgb c = pixel_at(window, x, y);
      SCOPED_TRACE(testing::Message() << when << " at " << x << "," << y << " got " << c.r << "," << c.g << "," << c.b);
      EXPECT_TRUE(c.r >= 0xe7 && c.r <= 0xf6 && c.g >= 0xe7 && c.g <= 0xf6 && c.b >= 0xec && c.b <= 0xf8);
    }
  };
  expect_backdrop("before any picture");

  Quadrants q(64, 32);
  int presented = 0;
  PictureDraw d;
  d.frame = q.frame();
  d.drawable_w = 400;
  d.drawable_h = 300;
  d.x = 100, d.y = 50, d.w = 200, d.h = 100;
  d.on_presented = [&](Clock::time_point, bool) { ++presented; };
  ASSERT_FALSE(view->submit(std::move(d)).has_value());
  ASSERT_TRUE(pump_until([&] { return presented == 1; }));
  pump_until([] { return false; }, std::chrono::milliseconds(100));
  expect_pixels(window, {{110, 60, {255, 0, 0}}, {5, 5, {0, 0, 0}}}, 6);  // black around a picture

  auto next_session = PictureView::attach(area);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<PictureView>>(next_session));
  expect_backdrop("after the next session attached");
}

// A zoomed view shows part of the picture: here its top-right quadrant (green) fills the box.
// (GL samples across the crop's edge, so the probes keep half a source pixel away from it.)
TEST_P(PictureViewTest, DrawsOnlyThePartOfThePictureAsked) {
  auto attached = PictureView::attach(area);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<PictureView>>(attached)) << std::get<std::string>(attached);
  auto view = std::get<std::shared_ptr<PictureView>>(attached);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_allocated_width(area) == 400; }));
  Quadrants q(64, 32);
  bool presented = false;
  PictureDraw d;
  d.frame = q.frame();
  // The page counts twice the area's pixels here (a scaled page): the box maps onto 40,30 320x240.
  d.drawable_w = 800;
  d.drawable_h = 600;
  d.x = 80, d.y = 60, d.w = 640, d.h = 480;
  d.u0 = 0.5f, d.v0 = 0.f, d.u1 = 1.f, d.v1 = 0.5f;
  d.on_presented = [&](Clock::time_point, bool) { presented = true; };
  ASSERT_FALSE(view->submit(std::move(d)).has_value());
  ASSERT_TRUE(pump_until([&] { return presented; }));
  pump_until([] { return false; }, std::chrono::milliseconds(100));
  for (auto [x, y] : {std::pair{60, 50}, {340, 50}, {200, 150}, {60, 250}, {340, 250}}) {
    Rgb c = pixel_at(window, x, y);
    SCOPED_TRACE(testing::Message() << "at " << x << "," << y << " got " << c.r << "," << c.g << "," << c.b);
    EXPECT_NEAR(c.r, 0, 6);
    EXPECT_NEAR(c.g, 255, 6);
    EXPECT_NEAR(c.b, 0, 6);
  }
  Rgb outside = pixel_at(window, 20, 150);
  EXPECT_EQ(outside.r + outside.g + outside.b, 0);
}

// Only what changed between pictures is uploaded or converted: the parts of a picture replaced
// before it was drawn must still reach the screen, and a clear in between must not lose any.
TEST_P(PictureViewTest, ChangesOfPicturesNeverDrawnAndAcrossAClearAreShown) {
  auto attached = PictureView::attach(area);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<PictureView>>(attached)) << std::get<std::string>(attached);
  auto view = std::get<std::shared_ptr<PictureView>>(attached);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_allocated_width(area) == 400; }));
  // Each picture is the one before with one quadrant turned white (Y 235) or red.
  auto with = [](Quadrants q, int qx, int qy, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    for (int py = qy * q.h / 2; py < (qy + 1) * q.h / 2; ++py)
      for (int px = qx * q.w / 2; px < (qx + 1) * q.w / 2; ++px) q.y[static_cast<std::size_t>(py * q.w + px)] = y;
    for (int py = qy * q.h / 4; py < (qy + 1) * q.h / 4; ++py)
      for (int px = qx * q.w / 4; px < (qx + 1) * q.w / 4; ++px) {
        q.u[static_cast<std::size_t>(py * (q.w / 2) + px)] = u;
        q.v[static_cast<std::size_t>(py * (q.w / 2) + px)] = v;
      }
    return q;
  };
  const Quadrants first(64, 32);
  const Quadrants second = with(first, 0, 0, 235, 128, 128);
  const Quadrants third = with(second, 1, 1, 81, 90, 240);
  const Quadrants fourth = with(third, 1, 0, 235, 128, 128);
  const Quadrants fifth = with(fourth, 0, 1, 235, 128, 128);
  int presented = 0;
  auto submit = [&](const Quadrants* q) {
    PictureDraw d;
    if (q) d.frame = q->frame();
    d.drawable_w = 400;
    d.drawable_h = 300;
    d.w = 400, d.h = 300;
    d.on_presented = [&](Clock::time_point, bool) { ++presented; };
    ASSERT_FALSE(view->submit(std::move(d)).has_value());
  };
  auto shown = [&](int n) {
    ASSERT_TRUE(pump_until([&] { return presented >= n; }));
    pump_until([] { return false; }, std::chrono::milliseconds(100));
  };
  submit(&first);
  shown(1);
  submit(&second);  // replaced before the main thread draws it
  submit(&third);
  shown(2);
  expect_pixels(window, {{100, 75, {255, 255, 255}}, {300, 75, {0, 255, 0}}, {100, 225, {0, 0, 255}}, {300, 225, {255, 0, 0}}},
                8);
  submit(&fourth);  // replaced by a clear before the main thread draws it
  submit(nullptr);
  shown(3);
  submit(&fifth);
  shown(4);
  expect_pixels(window,
                {{100, 75, {255, 255, 255}}, {300, 75, {255, 255, 255}}, {100, 225, {255, 255, 255}}, {300, 225, {255, 0, 0}}},
                8);
}

// Where painting takes as long as pictures come (a busy core, software painting), the next picture
// is always waiting when one has been painted; here each is submitted as the last one is reported.
// The page's messages, which WebKit dispatches at G_PRIORITY_HIGH_IDLE, must still run at once: a
// hand-over that outranks them held them back for as long as the stream went on.
TEST_P(PictureViewTest, PicturesAlwaysWaitingLeaveThePagesMessagesTheirTurn) {
  auto attached = PictureView::attach(area);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<PictureView>>(attached)) << std::get<std::string>(attached);
  auto view = std::get<std::shared_ptr<PictureView>>(attached);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_allocated_width(area) == 400; }));
  // Every other picture differs, so each one has something to paint.
  Quadrants q(32, 32), other(32, 32);
  std::fill(other.y.begin(), other.y.end(), 16);
  constexpr int kPictures = 200;
  struct Stream {
    PictureView* view;
    const Quadrants *a, *b;
    int shown = 0;
    void next() {
      PictureDraw d;
      d.frame = shown % 2 ? b->frame() : a->frame();
      d.drawable_w = 400;
      d.drawable_h = 300;
      d.w = 32, d.h = 32;
      d.on_presented = [this](Clock::time_point, bool) {
        if (++shown < kPictures) next();
      };
      (void)view->submit(std::move(d));
    }
  } stream{view.get(), &q, &other};
  struct Page {
    const Stream* stream;
    std::vector<int> shown_when_run;  // pictures shown when each message ran
  } page{&stream, {}};
  constexpr int kMessages = 10;
  for (int i = 0; i < kMessages; ++i) {
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Page*>(data);
          p->shown_when_run.push_back(p->stream->shown);
          return G_SOURCE_REMOVE;
        },
        &page, nullptr);
  }
  stream.next();
  // One iteration at a time: with a picture always waiting the loop never runs dry.
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (stream.shown < kPictures && Clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(stream.shown, kPictures) << "the stream stalled";
  pump_until([&] { return page.shown_when_run.size() == kMessages; });
  ASSERT_EQ(page.shown_when_run.size(), std::size_t(kMessages));
  EXPECT_LT(page.shown_when_run.back(), 10) << "the page's messages waited for the stream";
}

INSTANTIATE_TEST_SUITE_P(Presenters, PictureViewTest, testing::Values(Presenter::gl, Presenter::software),
                         [](const testing::TestParamInfo<Presenter>& p) {
                           return p.param == Presenter::gl ? "gl" : "software";
                         });

// The software presenter: a new picture repaints where it differs from the picture shown, or its own
// place and the last picture's when it moved, never the whole area: GTK draws the web view above it
// and the window under it again only there.
class SoftwarePaintTest : public PictureViewTest {};

gboolean record_clip(GtkWidget*, cairo_t* cr, gpointer data) {
  GdkRectangle clip{};
  if (gdk_cairo_get_clip_rectangle(cr, &clip)) static_cast<std::vector<GdkRectangle>*>(data)->push_back(clip);
  return FALSE;  // the view paints
}

TEST_P(SoftwarePaintTest, ANewPictureRepaintsOnlyWhereThePicturesAre) {
  std::vector<GdkRectangle> clips;
  g_signal_connect(area, "draw", G_CALLBACK(record_clip), &clips);  // before the view's own handler
  auto attached = PictureView::attach(area);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<PictureView>>(attached)) << std::get<std::string>(attached);
  auto view = std::get<std::shared_ptr<PictureView>>(attached);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_allocated_width(area) == 400; }));
  Quadrants q(64, 32);
  int presented = 0;
  auto show = [&](float x, float y, float w, float h) {
    PictureDraw d;
    d.frame = q.frame();
    d.drawable_w = 400;
    d.drawable_h = 300;
    d.x = x, d.y = y, d.w = w, d.h = h;
    d.on_presented = [&](Clock::time_point, bool) { ++presented; };
    const int before = presented;
    ASSERT_FALSE(view->submit(std::move(d)).has_value());
    ASSERT_TRUE(pump_until([&] { return presented > before; }));
    pump_until([] { return false; }, std::chrono::milliseconds(100));
  };
  auto inside = [](const GdkRectangle& c, GdkRectangle box) {
    return c.x >= box.x && c.y >= box.y && c.x + c.width <= box.x + box.width && c.y + c.height <= box.y + box.height;
  };

  show(100, 50, 200, 100);
  // The same picture in the same place: still shown and reported, and nothing beyond it painted.
  clips.clear();
  show(100, 50, 200, 100);
  ASSERT_FALSE(clips.empty());
  for (const GdkRectangle& c : clips) {
    EXPECT_TRUE(inside(c, {100, 50, 200, 100})) << "repainted " << c.x << "," << c.y << " " << c.width << "x" << c.height;
  }
  // Only its top-left quadrant changes (red to white): only that quarter of the box is painted.
  for (int py = 0; py < q.h / 2; ++py)
    for (int px = 0; px < q.w / 2; ++px) q.y[static_cast<std::size_t>(py * q.w + px)] = 235;
  for (int py = 0; py < q.h / 4; ++py)
    for (int px = 0; px < q.w / 4; ++px) {
      q.u[static_cast<std::size_t>(py * (q.w / 2) + px)] = 128;
      q.v[static_cast<std::size_t>(py * (q.w / 2) + px)] = 128;
    }
  clips.clear();
  show(100, 50, 200, 100);
  ASSERT_FALSE(clips.empty());
  for (const GdkRectangle& c : clips) {
    EXPECT_TRUE(inside(c, {100, 50, 108, 56})) << "repainted " << c.x << "," << c.y << " " << c.width << "x" << c.height;
  }
  for (auto [x, y, r, g, b] : {std::tuple{120, 60, 255, 255, 255}, {280, 60, 0, 255, 0}, {120, 140, 0, 0, 255}}) {
    Rgb c = pixel_at(window, x, y);
    SCOPED_TRACE(testing::Message() << "at " << x << "," << y << " got " << c.r << "," << c.g << "," << c.b);
    EXPECT_NEAR(c.r, r, 8);
    EXPECT_NEAR(c.g, g, 8);
    EXPECT_NEAR(c.b, b, 8);
  }

  // The picture moves and shrinks to 24x12 (below half its size): the old place turns
  // black, the new one shows the picture, and nothing beyond the two places is painted.
  clips.clear();
  show(20, 20, 24, 12);
  ASSERT_FALSE(clips.empty());
  for (const GdkRectangle& c : clips) {
    EXPECT_TRUE(inside(c, {20, 20, 280, 130})) << "repainted " << c.x << "," << c.y << " " << c.width << "x" << c.height;
  }
  expect_pixels(window,
                {{25, 22, {255, 255, 255}}, {38, 22, {0, 255, 0}}, {25, 29, {0, 0, 255}}, {38, 29, {255, 255, 255}},
                 {150, 75, {0, 0, 0}}, {250, 125, {0, 0, 0}}},
                8);
}

INSTANTIATE_TEST_SUITE_P(Software, SoftwarePaintTest, testing::Values(Presenter::software),
                         [](const testing::TestParamInfo<Presenter>&) { return "software"; });

TEST(GlViewAttach, RefusesAWidgetThatIsNotAPictureArea) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto r = PictureView::attach(window);
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), "画面视图不是 GtkGLArea");
  gtk_widget_destroy(window);
  g_main_context_release(nullptr);
}

TEST(PresenterChoice, SoftwareOnlyForASoftwareRasteriserWithWebKitCompositing) {
  struct Case {
    const char* forced;
    const char* compositing_disabled;
    const char* renderer;
    Presenter want;
    bool gl_usable = true;
  } cases[] = {
      {nullptr, nullptr, "llvmpipe (LLVM 15.0.6, 256 bits)", Presenter::software},
      {nullptr, "0", "llvmpipe (LLVM 15.0.6, 256 bits)", Presenter::software},
      {nullptr, "", "softpipe", Presenter::software},
      {nullptr, "1", "llvmpipe (LLVM 15.0.6, 256 bits)", Presenter::gl},  // stale page pixels otherwise
      {nullptr, nullptr, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", Presenter::gl},
      {nullptr, nullptr, "", Presenter::gl},  // unknown: the GL area, whose set-up reports the fault
      {"gl", nullptr, "llvmpipe", Presenter::gl},
      {"software", "1", "NVIDIA GeForce RTX 3060/PCIe/SSE2", Presenter::software},
      {"other", nullptr, "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49)", Presenter::gl},
      // No GLX on the display: cairo, which needs none, unless GL is forced.
      {nullptr, nullptr, "", Presenter::software, false},
      {nullptr, "1", "", Presenter::software, false},
      {"other", nullptr, "", Presenter::software, false},
      {"gl", nullptr, "", Presenter::gl, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.renderer);
    EXPECT_EQ(choose_presenter(c.forced, c.compositing_disabled, c.renderer, c.gl_usable), c.want);
  }
}

}  // namespace
}  // namespace molvex_platform::glview
