/*
 * Tests VideoEncoder against a fake H.264 backend shared by every encoder a test makes. The
 * fixture builds encoders from a config, a sink that collects encoded frames, and a fixed epoch.
 * Tests then feed captured frames, change rates or destroy the encoder. They inspect the backend's
 * sessions (settings, rates, what was encoded, completion and destruction), the frames that
 * reached the sink, the texts returned, and the log lines written.
 */
#include "media/video_encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/encoder/testing/fake_encoder.hpp"
#include "tests/media/log_lines.hpp"

namespace {

using molvex_media::CapturedFrame;
using molvex_media::EncodedFrame;
using molvex_media::EncoderConfig;
using molvex_media::MonoTime;
using molvex_media::VideoEncoder;
using molvex_platform::capture::PixelBuffer;
using molvex_platform::encoder::CreateFailure;
using molvex_platform::encoder::EncodedSample;
using molvex_platform::encoder::FakeH264Backend;
using molvex_platform::encoder::SampleCallback;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::microseconds;

class VideoEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override { log().take(); }
  molvex_media::testing::LogLines& log() { return molvex_media::testing::LogLines::instance(); }

  // The default config is 640x480 at 2,000,000 bit/s and 30 fps. A creation failure is recorded
  // and gives null.
  std::unique_ptr<VideoEncoder> make(EncoderConfig config = {640, 480, 2'000'000, 30}) {
    auto created = VideoEncoder::create(
        config, [this](EncodedFrame f) { frames.push_back(std::move(f)); }, epoch, backend);
    if (auto* text = std::get_if<std::string>(&created)) {
      ADD_FAILURE() << *text;
      return nullptr;
    }
    return std::move(std::get<std::unique_ptr<VideoEncoder>>(created));
  }
  // The captured time is at; width and height are repeated from the buffer's size.
  CapturedFrame frame(std::uint32_t w, std::uint32_t h, MonoTime at) {
    return CapturedFrame{std::make_shared<PixelBuffer>(w, h), at, w, h};
  }

  std::shared_ptr<FakeH264Backend> backend = std::make_shared<FakeH264Backend>();
  MonoTime epoch = std::chrono::steady_clock::now();
  std::vector<EncodedFrame> frames;
};

// The limit is bitrate * 1.5 / 8 bytes per second, truncated. For example, 5,000,000 gives
// 937,500, and 4,294,967,295 gives 805,306,367.8, which becomes 805,306,367. The average is capped
// at 2,147,483,647, and a rate of 1 gives a limit of 0.
TEST(RateSettings, LimitIsOneAndAHalfTimesTheRatePerSecond) {
  struct Case {
    std::uint32_t bitrate;
    std::uint32_t average;
    std::uint64_t limit_bytes;
  };
  const Case cases[] = {
      {5'000'000, 5'000'000, 937'500},
      {3'000'000'000u, 2'147'483'647u, 562'500'000},  // the average is clamped, the limit is not
      {4'294'967'295u, 2'147'483'647u, 805'306'367},  // no overflow at the top
      {1, 1, 0},
  };
  for (const auto& c : cases) {
    auto rate = molvex_media::rate_settings(c.bitrate, 24);
    EXPECT_EQ(rate.average_bps, c.average) << c.bitrate;
    EXPECT_EQ(rate.limit_bytes, c.limit_bytes) << c.bitrate;
    EXPECT_EQ(rate.limit_seconds, 1.0);
    EXPECT_EQ(rate.expected_fps, 24u);
  }
}

TEST_F(VideoEncoderTest, FallsBackToSoftwareWithOneNote) {
  auto encoder = make();
  ASSERT_TRUE(encoder);
  EXPECT_EQ(encoder->name(), "fake264(软件)");
  EXPECT_EQ(log().count("INFO [encoder] 硬件编码器不可用（no hardware），改用 fake264 软件编码"), 1u);
  ASSERT_EQ(backend->sessions.size(), 1u);
  EXPECT_FALSE(backend->sessions[0]->hardware);
  EXPECT_EQ(backend->sessions[0]->settings.width, 640u);
  // 2,000,000 * 1.5 / 8 = 375,000.
  EXPECT_EQ(backend->sessions[0]->rates[0].limit_bytes, 375'000u);
}

// A missing hardware encoder is asked for and reported once per backend, not per session or resize.
TEST_F(VideoEncoderTest, MissingHardwareIsProbedOnce) {
  auto first = make();
  ASSERT_TRUE(first);
  // A 320x240 frame on a 640x480 encoder rebuilds the session. With the second encoder there are
  // three sessions, but hardware is requested only once.
  ASSERT_FALSE(first->encode(frame(320, 240, epoch), false));  // the resize rebuilds the session
  auto second = make();
  ASSERT_TRUE(second);
  EXPECT_EQ(backend->hardware_requests, 1);
  EXPECT_EQ(backend->sessions.size(), 3u);
  const auto lines = log().take();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("硬件编码器不可用") != l.npos; }), 1);
  // The missing hardware is reported at INFO level, and no warning is logged.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("WARN") != l.npos; }), 0);
  EXPECT_EQ(second->name(), "fake264(软件)");
}

TEST_F(VideoEncoderTest, HardwareWhenAvailable) {
  // Clearing the fake's hardware failure makes the hardware path succeed.
  backend->hardware_failure.reset();
  auto encoder = make();
  ASSERT_TRUE(encoder);
  EXPECT_EQ(encoder->name(), "fake264(硬件)");
  EXPECT_EQ(log().count("硬件编码器不可用"), 0u);
}

TEST_F(VideoEncoderTest, CreationFailureIsAText) {
  backend->software_failure = CreateFailure{-22, "-22 (Invalid argument)"};
  auto created = VideoEncoder::create({640, 480, 1, 1}, [](EncodedFrame) {}, epoch, backend);
  ASSERT_TRUE(std::holds_alternative<std::string>(created));
  EXPECT_EQ(std::get<std::string>(created), "创建 fake264 编码器失败 -22 (Invalid argument)");
}

TEST_F(VideoEncoderTest, KeyFramesCarryParameterSetsAndTimesComeBack) {
  auto encoder = make();
  ASSERT_TRUE(encoder);
  // Times are sent to the backend as microseconds since the epoch. The first frame is a key frame
  // even though none was asked for.
  ASSERT_FALSE(encoder->encode(frame(640, 480, epoch + microseconds(1500)), false));
  ASSERT_FALSE(encoder->encode(frame(640, 480, epoch + microseconds(35'000)), false));
  // A time before the epoch is sent as pts 0, and the frame comes back stamped with the epoch
  // itself. The forced key flag reaches the backend.
  ASSERT_FALSE(encoder->encode(frame(640, 480, epoch - microseconds(9000)), true));  // older than the epoch
  ASSERT_EQ(frames.size(), 3u);

  EXPECT_TRUE(frames[0].key);
  // The parameter-set units come before the picture's unit, each behind its own start code.
  EXPECT_EQ(frames[0].bytes, (Bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88}));
  EXPECT_EQ(frames[0].captured_at, epoch + microseconds(1500));
  EXPECT_EQ(frames[0].width, 640u);

  EXPECT_FALSE(frames[1].key);
  EXPECT_EQ(frames[1].bytes, (Bytes{0, 0, 0, 1, 0x41, 0x88}));

  EXPECT_TRUE(frames[2].key);
  EXPECT_EQ(backend->sessions[0]->encoded[2].pts_us, 0);
  EXPECT_TRUE(backend->sessions[0]->encoded[2].force_key);
  EXPECT_EQ(frames[2].captured_at, epoch);
}

TEST_F(VideoEncoderTest, NewFrameSizeRebuildsOnce) {
  auto encoder = make();
  ASSERT_TRUE(encoder);
  ASSERT_FALSE(encoder->encode(frame(640, 480, epoch), false));
  // A second frame of the new size reuses the rebuilt session, so only two sessions exist.
  ASSERT_FALSE(encoder->encode(frame(1280, 720, epoch), false));
  ASSERT_FALSE(encoder->encode(frame(1280, 720, epoch), false));
  ASSERT_EQ(backend->sessions.size(), 2u);
  EXPECT_EQ(backend->sessions[0]->completes, 1);  // flushed before it went away
  EXPECT_TRUE(backend->sessions[0]->destroyed);
  EXPECT_EQ(backend->sessions[1]->settings.width, 1280u);
  // The rebuilt session keeps the old bitrate.
  EXPECT_EQ(backend->sessions[1]->rates[0].average_bps, 2'000'000u);
  EXPECT_EQ(encoder->config().width, 1280u);
  EXPECT_EQ(encoder->config().height, 720u);
  EXPECT_EQ(log().count("INFO [encoder] 分辨率变化，重建编码器 1280x720"), 1u);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].width, 1280u);
}

TEST_F(VideoEncoderTest, FailedRebuildKeepsTheClosedEncoderAndRetries) {
  auto encoder = make();
  ASSERT_TRUE(encoder);
  // A failed rebuild returns the creation text and leaves the config at the old size. The next
  // frame tries again and succeeds. The old session was completed once, before the failed attempt.
  backend->software_failure = CreateFailure{-12, "nomem"};
  EXPECT_EQ(encoder->encode(frame(800, 600, epoch), false), "创建 fake264 编码器失败 nomem");
  EXPECT_EQ(encoder->config().width, 640u);
  backend->software_failure.reset();
  EXPECT_FALSE(encoder->encode(frame(800, 600, epoch), false));
  EXPECT_EQ(encoder->config().width, 800u);
  EXPECT_EQ(backend->sessions[0]->completes, 1);
}

TEST_F(VideoEncoderTest, EncodeFailureIsAText) {
  auto encoder = make();
  ASSERT_TRUE(encoder);
  // A failing status from the backend's encode call becomes the returned text, and nothing reaches
  // the sink.
  backend->encode_status = -5;
  EXPECT_EQ(encoder->encode(frame(640, 480, epoch), false), "编码帧失败 -5");
  EXPECT_TRUE(frames.empty());
}

TEST_F(VideoEncoderTest, BadOutputIsLoggedAndDropped) {
  auto encoder = make();
  ASSERT_TRUE(encoder);
  log().take();
  struct Case {
    const char* what;
    std::function<void(const SampleCallback&)> answer;
    const char* line;  // expected log line, or "" for a silent drop
  };
  // Only a failing status and malformed units are logged. A null sample with status 0 and a sample
  // with no data are dropped silently. None of the cases makes encode return an error.
  const Case cases[] = {
      {"failure status", [](const SampleCallback& cb) { cb(-7, nullptr); }, "WARN [encoder] 编码失败 status=-7"},
      {"dropped", [](const SampleCallback& cb) { cb(0, nullptr); }, ""},
      {"empty data",
       [](const SampleCallback& cb) {
         EncodedSample s;
         cb(0, &s);
       },
       ""},
      {"bad length",
       [](const SampleCallback& cb) {
         EncodedSample s;
         // The length field says 9 bytes but only one follows, so the unit runs past the end.
         s.data = {0, 0, 0, 9, 0x41};
         cb(0, &s);
       },
       "WARN [encoder] 输出格式异常（nal_len=4）"},
      {"bad length size",
       [](const SampleCallback& cb) {
         EncodedSample s;
         s.nal_length_size = 0;
         s.data = {1, 0x41};
         cb(0, &s);
       },
       "WARN [encoder] 输出格式异常（nal_len=0）"},
  };
  for (const auto& c : cases) {
    // Replaces the fake's output for each case, and the callback gets exactly what the case
    // answers.
    backend->answer = [&](const SampleCallback& cb, std::int64_t, bool) { c.answer(cb); };
    EXPECT_FALSE(encoder->encode(frame(640, 480, epoch), false)) << c.what;
    EXPECT_TRUE(frames.empty()) << c.what;
    auto lines = log().take();
    if (*c.line) {
      ASSERT_EQ(lines.size(), 1u) << c.what;
      EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << c.what;
    }
  }
}

TEST_F(VideoEncoderTest, PanicInTheSinkIsCaughtAndLogged) {
  // The sink's exception is caught and logged, and encode still reports success.
  auto created = VideoEncoder::create(
      {640, 480, 1000, 30}, [](EncodedFrame) { throw std::runtime_error("sink down"); }, epoch, backend);
  auto& encoder = std::get<std::unique_ptr<VideoEncoder>>(created);
  EXPECT_FALSE(encoder->encode(frame(640, 480, epoch), false));
  EXPECT_EQ(log().count("ERROR [media] 编码回调异常：sink down"), 1u);
}

TEST_F(VideoEncoderTest, RateChangesKeepTheSession) {
  auto encoder = make();
  ASSERT_TRUE(encoder);
  // A rate change reconfigures the existing session: 500,000 * 1.5 / 8 = 93,750 bytes.
  encoder->set_rate(500'000, 15);
  EXPECT_EQ(encoder->config().bitrate, 500'000u);
  EXPECT_EQ(encoder->config().fps, 15u);
  ASSERT_EQ(backend->sessions.size(), 1u);
  ASSERT_EQ(backend->sessions[0]->rates.size(), 2u);
  EXPECT_EQ(backend->sessions[0]->rates[1].limit_bytes, 93'750u);
  EXPECT_EQ(backend->sessions[0]->rates[1].expected_fps, 15u);

  // When the backend refuses the rate limits, only a debug line is logged. The new bitrate is
  // still kept in the config.
  backend->rate_status = -3;
  encoder->set_rate(400'000, 15);
  EXPECT_EQ(log().count("DEBUG [encoder] DataRateLimits 不支持 -3"), 1u);
  EXPECT_EQ(encoder->config().bitrate, 400'000u);
}

TEST_F(VideoEncoderTest, DestroyFlushes) {
  auto encoder = make();
  ASSERT_TRUE(encoder);
  auto session = backend->sessions[0];
  encoder.reset();
  // Destroying the encoder completes the session and then destroys it.
  EXPECT_EQ(session->completes, 1);
  EXPECT_TRUE(session->destroyed);
}

}  // namespace
