// Cursor samples to "cur" messages (thinning, hide, "s" only on a changed shape) and the worker's
// polling decisions with a scripted probe.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "host/cursor/cursor_messages.hpp"
#include "host/cursor/cursor_worker.hpp"

namespace molvex_host {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A reading for a pointer at fractions x and y of the display; the shape defaults to "arrow", so
// most samples differ in position alone.
CursorReading inside(double x, double y, std::optional<std::string> shape = "arrow") { return {true, x, y, shape}; }
CursorReading outside(std::optional<std::string> shape = "arrow") { return {false, 0, 0, shape}; }

// Sends like the session: only a message that went out changes the state.
std::string send(CursorReportState& state, const CursorReading& sample, bool ctrl_open = true) {
  // An empty result means nothing is worth sending for this sample.
  auto m = cursor_message(state, sample);
  if (!m) return "";
  // With ctrl closed, the message is dropped and the state is left as it was, so the next sample
  // is compared with what the viewer last received.
  if (ctrl_open) cursor_message_sent(state, *m);
  return m->dump();
}

TEST(CursorMessages, ThinningHideAndShape) {
  CursorReportState st;
  EXPECT_EQ(cursor_caps_message().dump(), R"({"t":"cur-caps","inFrame":false})");
  EXPECT_EQ(send(st, outside()), "");  // not visible yet: nothing to hide
  EXPECT_EQ(send(st, inside(0.5, 0.25)), R"({"t":"cur","x":0.5,"y":0.25,"s":"arrow"})");
  // 0.5004 is 0.0004 from the last sent 0.5 and stays quiet, while 0.5006 on the next line is
  // 0.0006 away and goes out: the threshold lies between those two.
  EXPECT_EQ(send(st, inside(0.5004, 0.25)), "");  // below the threshold in both axes
  // No "s" here because the shape is still the "arrow" already sent.
  EXPECT_EQ(send(st, inside(0.5006, 0.25)), R"({"t":"cur","x":0.5006,"y":0.25})");
  EXPECT_EQ(send(st, inside(0.5006, 0.25, "text")), R"({"t":"cur","x":0.5006,"y":0.25,"s":"text"})");
  EXPECT_EQ(send(st, outside("text")), R"({"t":"cur","hide":true})");
  EXPECT_EQ(send(st, outside("text")), "");
  // "text" was sent before the hide, so reappearing needs only the position.
  EXPECT_EQ(send(st, inside(0.1, 0.9, "text")), R"({"t":"cur","x":0.1,"y":0.9})");
  // Unknown names are never sent; the position still is.
  EXPECT_EQ(send(st, inside(0.3, 0.3, "spaceship")), R"({"t":"cur","x":0.3,"y":0.3})");
  // Same position and no readable shape: nothing has changed to report.
  EXPECT_EQ(send(st, inside(0.3, 0.3, std::nullopt)), "");
  // Four decimals, halves away from zero; whole values keep a fraction part.
  EXPECT_EQ(send(st, inside(0.12345, 1.0, "text")), R"({"t":"cur","x":0.1235,"y":1.0})");
  // Seven messages went out: the first inside sample, 0.5006, the shape change, the hide, the
  // reappearance, the unknown shape and the rounded one.
  EXPECT_EQ(st.updates_sent, 7u);
}

TEST(CursorMessages, UnsentMessagesLeaveTheState) {
  CursorReportState st;
  EXPECT_NE(send(st, inside(0.5, 0.5, "arrow"), false), "");
  // The first message was never sent, so the state still counts the cursor as not shown.
  EXPECT_FALSE(st.visible);
  send(st, inside(0.5, 0.5, "hand"), false);
  // Neither the position nor "hand" reached the viewer, so the full message with its shape is sent
  // now.
  EXPECT_EQ(send(st, inside(0.5, 0.5, "hand")), R"({"t":"cur","x":0.5,"y":0.5,"s":"hand"})");
}

// The probe's lambdas read the fields through `this`, so a test can move the pointer or change the
// shape between polls, and shape_calls shows how often the poller asked.
struct ScriptedProbe {
  std::optional<PointerPoint> point{PointerPoint{10, 10}};
  molvex_media::CursorShape shape{"arrow"};
  int shape_calls = 0;
  bool throw_shape = false;
  CursorProbe probe() {
    return CursorProbe{[this] { return point; },
                       [this]() -> molvex_media::CursorShape {
                         ++shape_calls;
                         if (throw_shape) throw std::runtime_error("bad cursor");
                         return shape;
                       }};
  }
};

TEST(CursorPoller, ReportsChangesOnly) {
  molvex_media::DisplayInfo display;
  display.x = 0, display.y = 0, display.width = 200, display.height = 100;
  ScriptedProbe s;
  CursorProbe probe = s.probe();
  CursorPoller poller;
  auto first = poller.poll(display, probe);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->inside);
  // The point (10, 10) on a 200 by 100 display gives 10/200 = 0.05 and 10/100 = 0.1.
  EXPECT_DOUBLE_EQ(first->x, 0.05);
  EXPECT_DOUBLE_EQ(first->y, 0.1);
  EXPECT_FALSE(poller.poll(display, probe));  // resting pointer
  EXPECT_FALSE(poller.poll(display, probe));
  EXPECT_EQ(s.shape_calls, 1);  // shape on polls 1, 4, 7...
  EXPECT_FALSE(poller.poll(display, probe));
  EXPECT_EQ(s.shape_calls, 2);
  s.point = PointerPoint{200, 10};  // the right edge belongs to the next display
  auto out = poller.poll(display, probe);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->inside);
  EXPECT_FALSE(poller.poll(display, probe));
  s.shape = "text";
  auto shape_change = poller.poll(display, probe);  // poll 7 samples the shape
  ASSERT_TRUE(shape_change);
  EXPECT_FALSE(shape_change->inside);
  EXPECT_EQ(shape_change->shape, "text");
  // Another display: the same point is now inside.
  display.x = 200;
  auto moved = poller.poll(display, probe);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->inside);
  // 200 minus the display's x of 200 leaves 0.
  EXPECT_DOUBLE_EQ(moved->x, 0);
  s.point.reset();  // unreadable: outside
  // Going from inside to outside is a change, so this poll returns a reading that can be
  // dereferenced.
  EXPECT_FALSE(poller.poll(display, probe)->inside);
}

TEST(CursorPoller, AFailingShapeStopsShapeSyncOnly) {
  molvex_media::DisplayInfo display;
  display.width = 100, display.height = 100;
  ScriptedProbe s;
  s.throw_shape = true;
  CursorProbe probe = s.probe();
  CursorPoller poller;
  auto first = poller.poll(display, probe);
  ASSERT_TRUE(first);
  // The throwing shape call yields a reading without a shape and turns shape sync off.
  EXPECT_FALSE(first->shape);
  EXPECT_TRUE(poller.shape_sync_off());
  s.point = PointerPoint{50, 50};
  // Moving from (10, 10) to (50, 50) is still reported.
  EXPECT_TRUE(poller.poll(display, probe));
  EXPECT_EQ(s.shape_calls, 1);
}

TEST(CursorWorker, PostsSamplesAndStops) {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<CursorReading> samples;
  auto scripted = std::make_shared<ScriptedProbe>();
  // Atomic because the worker's probe reads px on its own thread while the test writes it.
  std::atomic<double> px{10};
  molvex_media::DisplayInfo display;
  display.width = 100, display.height = 100;
  auto worker = start_cursor_worker(
      display,
      [&](CursorReading s) {
        std::lock_guard lock(mutex);
        samples.push_back(s);
        cv.notify_all();
      },
      [&px] {
        return CursorProbe{[&px] { return std::optional<PointerPoint>(PointerPoint{px.load(), 10}); },
                           [] { return molvex_media::CursorShape("hand"); }};
      });
  auto wait_for = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 5s, [&] { return samples.size() >= n; });
  };
  ASSERT_TRUE(wait_for(1));
  // 150 lies past the display's width of 100.
  px = 150;  // off the display
  ASSERT_TRUE(wait_for(2));
  // With the display starting at x = 100, the pointer at 150 is inside again: (150 - 100) / 100 =
  // 0.5.
  worker->store_current_display([&] {
    auto d = display;
    d.x = 100;
    return d;
  }());
  ASSERT_TRUE(wait_for(3));
  worker.reset();  // stops and joins
  std::lock_guard lock(mutex);
  EXPECT_TRUE(samples[0].inside);
  EXPECT_EQ(samples[0].shape, "hand");
  EXPECT_FALSE(samples[1].inside);
  EXPECT_TRUE(samples[2].inside);
  EXPECT_DOUBLE_EQ(samples[2].x, 0.5);
}

}  // namespace
}  // namespace molvex_host
