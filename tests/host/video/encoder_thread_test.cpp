// The encoder thread on an injected clock: a still screen is re-encoded every 200 ms, and a
// key-frame request is served by the 500 ms / gap rule, measured on the thread's own clock rather
// than on a loaded machine's wall time.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "core/base/named_thread.hpp"
#include "core/base/thread_priority.hpp"
#include "host/video/encoder_control.hpp"
#include "platform/encoder/testing/fake_encoder.hpp"

namespace molvex_host {
namespace {

using namespace std::chrono_literals;
namespace enc = molvex_platform::encoder;

// Runs encoder_thread_main against the scripted backend with a clock the test moves by hand.
class EncoderRig {
 public:
  explicit EncoderRig(std::uint32_t bitrate, std::size_t key_bytes = 0) {
    control_->bitrate = bitrate;
    control_->fps = 30;
    control_->force_keyframe = true;
    control_->clock = [this] { return base_ + std::chrono::milliseconds(now_ms_.load()); };
    if (key_bytes) {
      // Large key frames, so the gap rule (bytes × 8 / bitrate) has something to measure.
      backend_->answer = [key_bytes](const enc::SampleCallback& done, std::int64_t pts_us, bool key) {
        enc::EncodedSample sample = enc::fake_sample(pts_us, key);
        if (key) {
          std::size_t n = key_bytes;
          sample.data.assign(4 + n, 0x88);
          sample.data[0] = std::uint8_t(n >> 24);
          sample.data[1] = std::uint8_t(n >> 16);
          sample.data[2] = std::uint8_t(n >> 8);
          sample.data[3] = std::uint8_t(n);
          sample.data[4] = 0x65;
        }
        done(0, &sample);
      };
    }
    thread_ = molvex_core::NamedThread("molvex-encoder", [this](std::stop_token) {
      encoder_thread_main(control_, queue_, backend_);
    });
  }
  ~EncoderRig() { stop(); }

  void set_fps(std::uint32_t fps) { control_->fps = fps; }
  void push_still_frame(std::uint32_t width = 64, std::uint32_t height = 48) {
    push_grab(control_->now(), width, height);
  }
  // A frame whose grab began at `grabbed_ms` on the injected clock, handed over now.
  void push_grab_from(std::int64_t grabbed_ms) { push_grab(base_ + std::chrono::milliseconds(grabbed_ms), 64, 48); }
  // Waits (bounded) until the encoder exists.
  bool wait_encoder() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!control_->encoder_name.has_value()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(200us);
    }
    return true;
  }
  // Encoder sessions the backend opened and the frames each encoded, read after stop().
  std::vector<std::size_t> sessions() const {
    std::vector<std::size_t> out;
    for (const auto& session : backend_->sessions) out.push_back(session->encoded.size());
    return out;
  }
  // Moves the clock to `ms` and wakes the thread so it looks at the new time.
  void set_time(std::int64_t ms) {
    now_ms_ = ms;
    control_->wake();
  }
  // Waits (bounded) until `count` frames are encoded, draining the queue as the sender would.
  bool wait_encoded(std::uint64_t count) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (control_->frames_encoded.load() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(200us);
    }
    while (queue_->pop(0ms)) {
    }
    return control_->frames_encoded.load() == count;
  }
  // Waits (bounded) until `count` frames are encoded, leaving them in the queue (a sender that
  // has fallen behind).
  bool wait_encoded_unsent(std::uint64_t count) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (control_->frames_encoded.load() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(200us);
    }
    return control_->frames_encoded.load() == count;
  }
  FrameQueue& queue() { return *queue_; }
  void stop() {
    control_->stop = true;
    control_->wake();
    if (thread_.joinable()) thread_.join();
  }
  // (capture instant in ms on the injected clock, key) of every encode, read after stop().
  std::vector<std::pair<std::int64_t, bool>> encodes() const {
    std::vector<std::pair<std::int64_t, bool>> out;
    for (const auto& session : backend_->sessions) {
      for (const auto& e : session->encoded) out.emplace_back(e.pts_us / 1000, e.force_key);
    }
    return out;
  }

  std::shared_ptr<EncoderControl> control_ = std::make_shared<EncoderControl>();
  std::shared_ptr<enc::FakeH264Backend> backend_ = std::make_shared<enc::FakeH264Backend>();
  enc::FakeH264Backend& backend() { return *backend_; }

 private:
  void push_grab(molvex_media::MonoTime grabbed, std::uint32_t width, std::uint32_t height) {
    auto pixels = std::make_shared<molvex_platform::capture::PixelBuffer>(width, height);
    capture_frame_callback(*control_, {pixels, grabbed, width, height});
  }

  std::shared_ptr<FrameQueue> queue_ = std::make_shared<FrameQueue>();
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> now_ms_{0};
  molvex_core::NamedThread thread_;
};

TEST(EncoderThread, AStillScreenIsReencodedEvery200MsWithFreshCaptureInstants) {
  EncoderRig rig(5000000);
  rig.push_still_frame();
  ASSERT_TRUE(rig.wait_encoded(1));
  std::uint64_t expected = 1;
  for (std::int64_t t = 1; t <= 2000; ++t) {
    rig.set_time(t);
    if (t % 200 == 0) { ASSERT_TRUE(rig.wait_encoded(++expected)) << "at " << t << " ms"; }
  }
  rig.set_time(2199);
  std::this_thread::sleep_for(30ms);  // nothing is due before 2200 ms
  EXPECT_EQ(rig.control_->frames_encoded.load(), expected);
  rig.stop();
  auto encodes = rig.encodes();
  // Two seconds of a still screen: eleven encodes, five a second, each 200 ms after the last.
  ASSERT_EQ(encodes.size(), 11u);
  for (std::size_t i = 0; i < encodes.size(); ++i) {
    EXPECT_EQ(encodes[i].first, static_cast<std::int64_t>(i) * 200);
    EXPECT_EQ(encodes[i].second, i == 0) << i;  // only the first is a key frame
  }
}

// A request at 100 ms after the first key frame (at 0 ms); when must the next key frame come?
struct KeyRequestCase {
  const char* name;
  std::uint32_t bitrate;
  std::size_t key_bytes;
  std::int64_t expected_key_ms;  // 0: computed from the first key frame's size (the gap)
};

class EncoderKeyRequests : public ::testing::TestWithParam<KeyRequestCase> {};

TEST_P(EncoderKeyRequests, ARequestOnAStillScreenIsServedByTheHalfSecondAndGapRule) {
  const auto& c = GetParam();
  EncoderRig rig(c.bitrate, c.key_bytes);
  rig.push_still_frame();
  ASSERT_TRUE(rig.wait_encoded(1));
  std::int64_t key_at = c.expected_key_ms;
  if (!key_at) {
    // bytes × 8 / bitrate, between 0.5 s and 3 s: the first whole millisecond at or after it.
    double gap_ms = double(rig.control_->last_keyframe_bytes.load()) * 8000.0 / c.bitrate;
    ASSERT_GT(gap_ms, 500.0);
    ASSERT_LT(gap_ms, 3000.0);
    key_at = static_cast<std::int64_t>(std::ceil(gap_ms));
  }
  rig.set_time(100);
  rig.control_->keyframe_requested = true;  // what the session does on a PLI
  rig.control_->wake();
  // Expected encodes: every 200 ms while still, plus the key frame at key_at (which restarts the
  // 200 ms count), up to a second after it.
  std::vector<std::int64_t> expected{0};
  for (std::int64_t t = 200;; t += 200) {
    if (t >= key_at) break;
    expected.push_back(t);
  }
  if (expected.back() != key_at) expected.push_back(key_at);
  for (std::int64_t t = key_at + 200; t <= key_at + 1000; t += 200) expected.push_back(t);
  std::size_t next = 1;
  for (std::int64_t t = 101; t <= key_at + 1000; ++t) {
    rig.set_time(t);
    if (next < expected.size() && expected[next] == t) { ASSERT_TRUE(rig.wait_encoded(++next)) << "at " << t << " ms"; }
  }
  rig.stop();
  auto encodes = rig.encodes();
  ASSERT_EQ(encodes.size(), expected.size());
  for (std::size_t i = 0; i < encodes.size(); ++i) {
    EXPECT_EQ(encodes[i].first, expected[i]) << i;
    EXPECT_EQ(encodes[i].second, expected[i] == 0 || expected[i] == key_at) << "at " << expected[i] << " ms";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, EncoderKeyRequests,
    ::testing::Values(KeyRequestCase{"HalfSecondFloor", 12000000, 0, 500},
                      KeyRequestCase{"SmallFrameFloor", 1000000, 300000 / 8, 500},  // gap 0.3 s -> 0.5 s
                      KeyRequestCase{"GapOfTheLastKeyFrame", 1000000, 300000, 0},   // about 2.4 s
                      KeyRequestCase{"GapCappedAtThreeSeconds", 100000, 300000, 3000}),
    [](const auto& info) { return std::string(info.param.name); });

// The sender falls behind (a large frame being paced out) while the screen keeps changing: with
// four frames waiting nothing more is encoded, neither grabs nor the still screen's re-encodes, and
// no key frame is asked for. Once the sender takes a frame the newest grab is encoded, as an
// ordinary frame: the encoder compares it with the picture it coded last, so it carries the
// changes of the grabs in between, and what the viewer holds (refined areas) stays as it is.
TEST(EncoderThread, AFullSendQueueHoldsTheNewestGrabUntilTheSenderTakesAFrame) {
  EncoderRig rig(5000000);
  rig.push_still_frame();
  ASSERT_TRUE(rig.wait_encoded(1));
  std::uint64_t encoded = 1;
  for (std::int64_t t = 10; t <= 40; t += 10) {
    rig.set_time(t);
    rig.push_still_frame();
    ASSERT_TRUE(rig.wait_encoded_unsent(++encoded)) << "at " << t << " ms";
  }
  for (std::int64_t t = 50; t <= 400; t += 10) {
    rig.set_time(t);
    if (t <= 70) rig.push_still_frame();
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.control_->frames_encoded.load(), encoded) << "encoded into a full queue";
  EXPECT_FALSE(rig.control_->force_keyframe.load());
  ASSERT_TRUE(rig.queue().pop(0ms));
  ASSERT_TRUE(rig.wait_encoded_unsent(++encoded));
  rig.stop();
  const std::vector<std::pair<std::int64_t, bool>> expected{{0, true},   {10, false}, {20, false},
                                                            {30, false}, {40, false}, {70, false}};
  EXPECT_EQ(rig.encodes(), expected) << "the newest grab, after the sender took a frame";
  int queued = 0;
  while (rig.queue().pop(0ms)) ++queued;
  EXPECT_EQ(queued, 4) << "every frame encoded reached the sender";
}

// Once the capture has started, its size is known before its first frame arrives: the encoder is
// made meanwhile, and the first frame, encoded by it, is a key frame. A first frame of another size
// than announced gets an encoder of its own size, as a resolution change does.
struct EarlyEncoderCase {
  const char* name;
  std::uint32_t frame_width, frame_height;
  std::vector<std::size_t> sessions;  // frames encoded by each encoder session
};

class EncoderMadeEarly : public ::testing::TestWithParam<EarlyEncoderCase> {};

TEST_P(EncoderMadeEarly, TheEncoderIsMadeFromTheCaptureSizeBeforeTheFirstFrame) {
  const auto& c = GetParam();
  EncoderRig rig(5000000);
  rig.control_->expect_capture_size(64, 48);
  ASSERT_TRUE(rig.wait_encoder());
  EXPECT_EQ(rig.control_->frames_encoded.load(), 0u);
  rig.push_still_frame(c.frame_width, c.frame_height);
  ASSERT_TRUE(rig.wait_encoded(1));
  rig.stop();
  EXPECT_EQ(rig.sessions(), c.sessions);
  auto encodes = rig.encodes();
  ASSERT_EQ(encodes.size(), 1u);
  EXPECT_TRUE(encodes[0].second) << "the first frame is a key frame";
}

INSTANTIATE_TEST_SUITE_P(Sizes, EncoderMadeEarly,
                         ::testing::Values(EarlyEncoderCase{"AsAnnounced", 64, 48, {1}},
                                           EarlyEncoderCase{"OtherSize", 32, 24, {0, 1}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Before the viewer connects nothing encoded reaches it: the first picture is encoded (the encoder's
// one-time work done early), later grabs and the still screen's re-encodes are only kept, and on
// connecting the newest grab is encoded at once as a key frame with its own instant.
TEST(EncoderThread, BeforeTheConnectionOnlyTheFirstPictureIsEncoded) {
  EncoderRig rig(5000000);
  rig.control_->idle_until_connected = true;
  rig.push_still_frame();
  ASSERT_TRUE(rig.wait_encoded(1));
  for (std::int64_t t = 50; t <= 1000; t += 50) {
    rig.set_time(t);
    if (t % 100 == 0) rig.push_still_frame();
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.control_->frames_encoded.load(), 1u) << "a picture was encoded for no one";
  rig.set_time(1010);
  rig.control_->request_connect_keyframe();
  ASSERT_TRUE(rig.wait_encoded(2));
  rig.set_time(1400);  // connected: the still screen's re-encodes again
  ASSERT_TRUE(rig.wait_encoded(3));
  rig.stop();
  auto encodes = rig.encodes();
  ASSERT_EQ(encodes.size(), 3u);
  EXPECT_EQ(encodes[1], std::make_pair(std::int64_t{1000}, true)) << "the last grab, a key frame";
  EXPECT_FALSE(encodes[2].second);
}

// An encoder an earlier session warmed has no one-time work left: nothing at all is encoded before
// the connection, and the first frame is the newest grab, as a key frame with its own instant.
TEST(EncoderThread, AWarmEncoderEncodesNothingBeforeTheConnection) {
  EncoderRig rig(5000000);
  rig.backend_->reused_sessions = true;
  rig.control_->idle_until_connected = true;
  rig.control_->expect_capture_size(64, 48);
  ASSERT_TRUE(rig.wait_encoder());
  for (std::int64_t t = 0; t <= 600; t += 50) {
    rig.set_time(t);
    if (t % 100 == 0) rig.push_still_frame();
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.control_->frames_encoded.load(), 0u) << "a picture was encoded for no one";
  rig.set_time(610);
  rig.control_->request_connect_keyframe();
  ASSERT_TRUE(rig.wait_encoded(1));
  rig.stop();
  auto encodes = rig.encodes();
  ASSERT_EQ(encodes.size(), 1u);
  EXPECT_EQ(encodes[0], std::make_pair(std::int64_t{600}, true)) << "the last grab, a key frame";
}

// A cold encoder made from the capture's size does its one-time work on a blank picture at once
// (giving nothing out), not on the first grab, which may come late enough for the viewer to connect
// meanwhile: no grab is encoded before the connection, and the first frame is the newest, as a key
// frame.
TEST(EncoderThread, AColdEncoderMadeEarlyWarmsUpBeforeTheFirstGrab) {
  EncoderRig rig(5000000);
  rig.control_->idle_until_connected = true;
  rig.control_->expect_capture_size(64, 48);
  ASSERT_TRUE(rig.wait_encoder());
  for (std::int64_t t = 0; t <= 300; t += 50) {
    rig.set_time(t);
    if (t % 100 == 0) rig.push_still_frame();
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.control_->frames_encoded.load(), 0u) << "a grab was encoded for no one";
  rig.set_time(310);
  rig.control_->request_connect_keyframe();
  ASSERT_TRUE(rig.wait_encoded(1));
  rig.stop();
  EXPECT_EQ(rig.sessions(), std::vector<std::size_t>{1}) << "one encoder, warmed and then used";
  EXPECT_EQ(rig.backend().sessions.at(0)->warm_ups, 1);
  auto encodes = rig.encodes();
  ASSERT_EQ(encodes.size(), 1u);
  EXPECT_EQ(encodes[0], std::make_pair(std::int64_t{300}, true)) << "the last grab, a key frame";
}

// Forced key frames 100 ms after the first one (at 0 ms) on a still screen: one forced because
// the connection has just connected comes at once (the frames before it never reached the viewer);
// one forced for any other reason (a dropped frame) still keeps 500 ms from the last key frame.
struct ForcedKeyCase {
  const char* name;
  bool on_connect;
  std::int64_t expected_key_ms;
};

class EncoderForcedKeys : public ::testing::TestWithParam<ForcedKeyCase> {};

TEST_P(EncoderForcedKeys, AKeyFrameOnConnectIsNotHeldBackByTheKeyFramesBeforeIt) {
  const auto& c = GetParam();
  EncoderRig rig(12000000);
  rig.push_still_frame();
  ASSERT_TRUE(rig.wait_encoded(1));
  rig.set_time(100);
  if (c.on_connect) {
    rig.control_->request_connect_keyframe();
    rig.push_still_frame();  // the new grab the session asks the capture for
  } else {
    rig.control_->request_forced_keyframe();
  }
  std::uint64_t encoded = 1;
  if (c.expected_key_ms == 100) { ASSERT_TRUE(rig.wait_encoded(++encoded)); }
  for (std::int64_t t = 101; t <= 700; ++t) {
    rig.set_time(t);
    // The still-screen re-encodes come 200 ms after the last encode; the key frame restarts them.
    bool due = t == c.expected_key_ms || (t - (t > c.expected_key_ms ? c.expected_key_ms : 0)) % 200 == 0;
    if (due) { ASSERT_TRUE(rig.wait_encoded(++encoded)) << "at " << t << " ms"; }
  }
  rig.stop();
  std::vector<std::int64_t> keys;
  for (auto [at, key] : rig.encodes()) {
    if (key) keys.push_back(at);
  }
  EXPECT_EQ(keys, (std::vector<std::int64_t>{0, c.expected_key_ms}));
  // The mark is taken once: a later forced key frame keeps the spacing again.
  EXPECT_EQ(rig.control_->take_connection(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Rules, EncoderForcedKeys,
                         ::testing::Values(ForcedKeyCase{"OnConnectAtOnce", true, 100},
                                           ForcedKeyCase{"OtherwiseHalfSecondFloor", false, 500}),
                         [](const auto& info) { return std::string(info.param.name); });

// The viewer connects 2 s after the last grab of a still screen (the picture taken while the
// connection was being made). What it sees first is a grab at most one frame interval old, keeping
// its own capture instant; only when no new grab comes within 1.5 s is the old picture sent, and
// then too with its own instant. A grab begun before the connection and handed over after it (a
// slow first grab) counts by when it began.
struct ConnectPictureCase {
  const char* name;
  std::int64_t last_grab_ms;  // before the connection at 2000 ms
  std::int64_t new_grab_ms;   // -1: none comes
  std::int64_t late_grab_ms;  // -1: none; else a grab begun then, handed over just after the connection
  std::int64_t first_shown_ms;
  std::int64_t shown_at_ms;  // when the first picture is encoded
};

class EncoderFirstPicture : public ::testing::TestWithParam<ConnectPictureCase> {};

TEST_P(EncoderFirstPicture, AfterConnectingTheFirstPictureIsARecentGrabWithItsOwnInstant) {
  const auto& c = GetParam();
  EncoderRig rig(5000000);
  rig.set_fps(30);  // a frame interval of 33 ms
  rig.push_still_frame();
  ASSERT_TRUE(rig.wait_encoded(1));
  std::uint64_t encoded = 1;
  if (c.last_grab_ms > 0) {
    rig.set_time(c.last_grab_ms);  // the still screen's re-encode, then the grab
    ASSERT_TRUE(rig.wait_encoded(++encoded));
    rig.push_still_frame();
    ASSERT_TRUE(rig.wait_encoded(++encoded));
  }
  if (c.last_grab_ms + 200 <= 2000) {
    rig.set_time(2000);  // the still screen's re-encode, labelled 2000 ms
    ASSERT_TRUE(rig.wait_encoded(++encoded));
  }
  rig.set_time(2000);
  rig.control_->request_connect_keyframe();
  const std::size_t before = encoded;
  if (c.late_grab_ms >= 0) rig.push_grab_from(c.late_grab_ms);
  if (c.shown_at_ms > 2000) {
    rig.set_time(c.shown_at_ms - 1);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(rig.control_->frames_encoded.load(), encoded) << "an old picture went out as the first one";
    rig.set_time(c.shown_at_ms);
  }
  if (c.new_grab_ms >= 0) rig.push_still_frame();
  ASSERT_TRUE(rig.wait_encoded(++encoded));
  rig.stop();
  auto encodes = rig.encodes();
  ASSERT_EQ(encodes.size(), before + 1);
  EXPECT_EQ(encodes[before].first, c.first_shown_ms);
  EXPECT_TRUE(encodes[before].second) << "the first picture shown is a key frame";
}

INSTANTIATE_TEST_SUITE_P(
    Grabs, EncoderFirstPicture,
    ::testing::Values(ConnectPictureCase{"OldPictureWaitsForTheNewGrab", 0, 2010, -1, 2010, 2010},
                      ConnectPictureCase{"PictureWithinAFrameIntervalAtOnce", 1980, -1, -1, 1980, 2000},
                      ConnectPictureCase{"NoNewGrabSendsTheOldOneWithItsInstant", 0, -1, -1, 0, 3500},
                      ConnectPictureCase{"GrabBegunBeforeTheConnectionWaitsForTheNextOne", 0, 2010, 1900, 2010, 2010},
                      ConnectPictureCase{"GrabBegunWithinAFrameIntervalAtOnce", 0, -1, 1980, 1980, 2000}),
    [](const auto& info) { return std::string(info.param.name); });

// The encoder (and the threads it starts) runs at the media priority with the encoder's slice, so on
// a core it shares with the X server it gives way between slices rather than after a default one.
TEST(EncoderThread, EncodesAtTheMediaPriorityWithTheEncodersSlice) {
  if (!molvex_core::thread_slice()) GTEST_SKIP() << "the kernel has no slice of a thread's own";
  EncoderRig rig(2'000'000);
  std::atomic<int> nice{100};
  std::atomic<long long> slice_us{-1};
  rig.backend().answer = [&](const enc::SampleCallback& done, std::int64_t pts_us, bool key) {
    if (auto slice = molvex_core::thread_slice()) slice_us = slice->count();
    nice = molvex_core::thread_nice();
    enc::EncodedSample sample = enc::fake_sample(pts_us, key);
    done(0, &sample);
  };
  rig.push_still_frame();
  ASSERT_TRUE(rig.wait_encoded(1));
  rig.stop();
  EXPECT_EQ(slice_us.load(), molvex_core::kEncoderSlice.count());
  EXPECT_LE(nice.load(), molvex_core::thread_nice());
}

}  // namespace
}  // namespace molvex_host
