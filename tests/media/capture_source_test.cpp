/*
 * Tests start_capture against a fake screen capture. The fixture clears earlier log lines and
 * gives the fake two displays, ids 7 and 12. Each test starts a source through the fake, then
 * drives the fake's last stream: it pushes pixel buffers, stops it from the system side, or panics
 * in its thread. It then checks what reached the sink, the source's error and stop reason, and the
 * log lines written.
 */
#include "media/capture_source.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "core/base/panic.hpp"
#include "platform/capture/testing/fake_capture.hpp"
#include "tests/media/log_lines.hpp"

namespace {

using molvex_media::CapturedFrame;
using molvex_media::CaptureSource;
using molvex_media::DisplayInfo;
using molvex_media::start_capture;
using molvex_platform::capture::FakeScreenCapture;
using molvex_platform::capture::PixelBuffer;
using molvex_platform::capture::ShareableDisplay;
using molvex_platform::capture::StartError;
using molvex_platform::capture::StartStage;

// Logical and pixel sizes are set equal, so the requested capture size follows directly from w and
// h.
DisplayInfo display(std::string id, std::uint32_t w, std::uint32_t h) {
  DisplayInfo d;
  d.id = std::move(id);
  d.pixel_width = w;
  d.pixel_height = h;
  d.width = w;
  d.height = h;
  return d;
}

// The frames vector is held by shared_ptr and the sink copies that pointer, so the test can still
// read the frames after the source is gone.
struct Recorder {
  std::shared_ptr<std::vector<CapturedFrame>> frames = std::make_shared<std::vector<CapturedFrame>>();
  molvex_media::FrameSink sink() {
    return [frames = frames](CapturedFrame f) { frames->push_back(std::move(f)); };
  }
};

// A start that gives text records a test failure and returns null, so the caller's ASSERT_TRUE
// stops the test.
std::unique_ptr<CaptureSource> must_start(molvex_media::CaptureStart started) {
  if (auto* text = std::get_if<std::string>(&started)) ADD_FAILURE() << *text;
  auto* source = std::get_if<std::unique_ptr<CaptureSource>>(&started);
  return source ? std::move(*source) : nullptr;
}

// Returns the failure text, or an empty string after recording a failure when the start succeeded.
std::string must_fail(molvex_media::CaptureStart started) {
  auto* text = std::get_if<std::string>(&started);
  EXPECT_NE(text, nullptr);
  return text ? *text : "";
}

class CaptureSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Discards lines written by earlier tests, so later counts see only this test's lines.
    molvex_media::testing::LogLines::instance().take();
    fake.displays = std::vector<ShareableDisplay>{{7, 0, 0, 2880, 1800}, {12, 2880, 0, 1920, 1080}};
  }
  FakeScreenCapture fake;
  Recorder recorder;
};

TEST_F(CaptureSourceTest, StartPicksTheDisplayByIdAndConfiguresTheStream) {
  // The size comes from the DisplayInfo passed in, not from the fake's record: 2880x1800 fitted to
  // width 1920 gives 1800 * 1920 / 2880 = 1200.
  auto source = must_start(start_capture(display("12", 2880, 1800), 1920, 30, recorder.sink(), fake));
  ASSERT_TRUE(source);
  EXPECT_EQ(source->size(), std::make_pair(1920u, 1200u));
  EXPECT_EQ(source->name(), "X11");
  EXPECT_EQ(fake.last->display.display_id, 12u);
  EXPECT_EQ(fake.last->config.width, 1920u);
  EXPECT_EQ(fake.last->config.height, 1200u);
  EXPECT_TRUE(fake.last->config.bt709);
  EXPECT_EQ(molvex_media::testing::LogLines::instance().count(
                "INFO [capture] X11 抓屏 显示器 12 2880x1800 → 1920x1200 @30fps"),
            1u);
}

TEST_F(CaptureSourceTest, FrameRateIsClampedToOneToSixty) {
  // A maximum width of 0 leaves the size alone. A rate of 0 is raised to 1 and 120 is lowered to
  // 60.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 1}, {1, 1}, {30, 30}, {60, 60}, {120, 60}};
  for (auto [fps, want] : cases) {
    auto source = must_start(start_capture(display("7", 1280, 720), 0, fps, recorder.sink(), fake));
    EXPECT_EQ(fake.last->config.fps, want) << fps;
  }
}

TEST_F(CaptureSourceTest, StartFailuresAreTexts) {
  // An id must match in full: "1" is not "12", and no other display stands in.
  EXPECT_EQ(must_fail(start_capture(display("1", 100, 100), 0, 30, recorder.sink(), fake)), "找不到显示器 1");
  EXPECT_EQ(must_fail(start_capture(display("012", 100, 100), 0, 30, recorder.sink(), fake)), "找不到显示器 012");

  // Each failing stage of the fake stream gives its own text around the fake's message.
  fake.start_error = StartError{StartStage::create, "no shm"};
  EXPECT_EQ(must_fail(start_capture(display("7", 100, 100), 0, 30, recorder.sink(), fake)), "创建抓屏流失败：no shm");
  fake.start_error = StartError{StartStage::start, "thread"};
  EXPECT_EQ(must_fail(start_capture(display("7", 100, 100), 0, 30, recorder.sink(), fake)), "开始抓屏失败：thread");

  // Putting a string in place of the display list makes listing fail with that string.
  fake.displays = std::string("no display");
  EXPECT_EQ(must_fail(start_capture(display("7", 100, 100), 0, 30, recorder.sink(), fake)),
            "获取可抓取内容失败（多半是没有屏幕录制权限）：no display");
}

TEST_F(CaptureSourceTest, RefusedColourMatrixIsLoggedAndCaptureGoesOn) {
  fake.color_matrix_error = "rc -1";
  auto source = must_start(start_capture(display("7", 640, 480), 0, 30, recorder.sink(), fake));
  EXPECT_TRUE(source);
  EXPECT_EQ(molvex_media::testing::LogLines::instance().count("WARN [capture] 设置色彩矩阵失败 rc -1"), 1u);
}

TEST_F(CaptureSourceTest, FramesReachTheSinkWithTheirSizeAndTime) {
  auto source = must_start(start_capture(display("7", 640, 480), 0, 30, recorder.sink(), fake));
  auto before = std::chrono::steady_clock::now();
  // push returns true while the stream exists; after the stream is destroyed it returns false.
  EXPECT_TRUE(fake.last->push(std::make_shared<PixelBuffer>(640, 480)));
  EXPECT_TRUE(fake.last->push(nullptr));  // a status-only sample: nothing delivered
  ASSERT_EQ(recorder.frames->size(), 1u);
  EXPECT_EQ((*recorder.frames)[0].width, 640u);
  EXPECT_EQ((*recorder.frames)[0].height, 480u);
  EXPECT_GE((*recorder.frames)[0].captured_at, before);
  // A picture that says when its pixels were taken carries that instant, however late it is handed over.
  auto grabbed = std::make_shared<PixelBuffer>(640, 480);
  // The taken time is set 250 ms before the push and must come through unchanged.
  grabbed->set_taken_at(before - std::chrono::milliseconds(250));
  EXPECT_TRUE(fake.last->push(grabbed));
  ASSERT_EQ(recorder.frames->size(), 2u);
  EXPECT_EQ((*recorder.frames)[1].captured_at, before - std::chrono::milliseconds(250));
}

TEST_F(CaptureSourceTest, SystemStopGivesStopReasonOnly) {
  auto source = must_start(start_capture(display("7", 640, 480), 0, 30, recorder.sink(), fake));
  // A system stop fills stop_reason only; error stays empty.
  fake.last->system_stop("X 服务器连接已断开");
  EXPECT_EQ(source->stop_reason(), "X 服务器连接已断开");
  EXPECT_EQ(source->error(), std::nullopt);
  EXPECT_EQ(molvex_media::testing::LogLines::instance().count("WARN [capture] X11 抓屏被系统停止 X 服务器连接已断开"),
            1u);
}

TEST_F(CaptureSourceTest, PanicInTheSinkIsKeptAndStopsDelivery) {
  int calls = 0;
  // The comma runs the increment first and then the panic, so calls counts how often the sink was
  // entered.
  auto source = must_start(start_capture(
      display("7", 640, 480), 0, 30, [&](CapturedFrame) { ++calls, molvex_core::panic("sink broke"); }, fake));
  auto buffer = std::make_shared<PixelBuffer>(640, 480);
  std::weak_ptr<PixelBuffer> watch = buffer;
  // The buffer is moved in, so the weak pointer is the test's only hold on it; if it expires, the
  // source kept no reference.
  fake.last->push(std::move(buffer));
  // This second push must not reach the sink, so calls stays at 1.
  fake.last->push(std::make_shared<PixelBuffer>(640, 480));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(watch.expired());  // the frame of the panicking call was released
  EXPECT_EQ(source->error(), "抓屏回调异常：sink broke");
  EXPECT_EQ(source->stop_reason(), std::nullopt);
  EXPECT_EQ(molvex_media::testing::LogLines::instance().count("ERROR [media] 抓屏回调异常：sink broke"), 1u);
}

TEST_F(CaptureSourceTest, PanicInTheSourceThreadIsItsError) {
  auto source = must_start(start_capture(display("7", 640, 480), 0, 30, recorder.sink(), fake));
  fake.last->thread_panic("抓屏线程异常：boom");
  EXPECT_EQ(source->error(), "抓屏线程异常：boom");
  EXPECT_EQ(source->stop_reason(), std::nullopt);
  EXPECT_EQ(molvex_media::testing::LogLines::instance().count("ERROR [media] 抓屏线程异常：boom"), 1u);
}

TEST_F(CaptureSourceTest, AfterAFailedStopNoFrameReachesTheSink) {
  // Makes the fake's next stop fail, so the source is destroyed while its stream keeps running.
  fake.next_stop_fails = true;
  auto source = must_start(start_capture(display("7", 640, 480), 0, 30, recorder.sink(), fake));
  auto stream = fake.last;
  source.reset();
  EXPECT_EQ(stream->stop_calls, 1);
  EXPECT_EQ(molvex_media::testing::LogLines::instance().count("WARN [capture] 停止 X11 抓屏失败 fake stop failure"), 1u);
  // The stream still runs and calls its handler; the sink's owner is gone and must not be reached.
  EXPECT_TRUE(stream->push(std::make_shared<PixelBuffer>(640, 480)));
  EXPECT_TRUE(recorder.frames->empty());
}

TEST_F(CaptureSourceTest, DestroyStopsOnce) {
  auto source = must_start(start_capture(display("7", 640, 480), 0, 30, recorder.sink(), fake));
  auto stream = fake.last;
  source.reset();
  EXPECT_EQ(stream->stop_calls, 1);
  // One stop and then destruction; a later push is refused by the destroyed stream.
  EXPECT_TRUE(stream->destroyed);
  EXPECT_FALSE(stream->push(std::make_shared<PixelBuffer>(640, 480)));
}

}  // namespace
