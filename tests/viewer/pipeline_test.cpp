// The whole receiving picture path without a window: a test pattern encoded with libx264 or libvpx,
// cut into RTP payloads, through the intake, the queue, the video thread and the render thread to
// the fake renderer.
#include "viewer/pipeline.hpp"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "core/base/clock.hpp"
#include "tests/core/log_capture.hpp"
#include "viewer/testing/test_stream.hpp"
#include "viewer/colour_matrix.hpp"
#include "viewer/packet_intake.hpp"
#include "viewer/render_thread.hpp"
#include "viewer/testing/fake_renderer.hpp"

namespace molvex_viewer {
namespace {

using namespace std::chrono_literals;
using namespace test_stream;
namespace dec = molvex_platform::decoder;

class EventLog {
 public:
  VideoEventSink sink() {
    return [this](VideoEvent e) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
      changed_.notify_all();
    };
  }
  template <class T>
  int count() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& e : events_) n += std::holds_alternative<T>(e);
    return n;
  }
  template <class T>
  bool wait_count(int n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      int c = 0;
      for (const auto& e : events_) c += std::holds_alternative<T>(e);
      return c >= n;
    });
  }
  std::vector<VideoEvent> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<VideoEvent> events_;
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 20s) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// BT.601 / BT.709 from their defining equations (Kr, Kb), independent of the renderer's matrix.
std::array<double, 3> reference_rgb(bool bt709, double y, double cb, double cr) {
  const double kr = bt709 ? 0.2126 : 0.299, kb = bt709 ? 0.0722 : 0.114;
  const double yn = (y - 16) / 219, pb = (cb - 128) / 224, pr = (cr - 128) / 224;
  const double r = yn + 2 * (1 - kr) * pr;
  const double b = yn + 2 * (1 - kb) * pb;
  const double g = (yn - kr * r - kb * b) / (1 - kr - kb);
  return {std::clamp(r, 0.0, 1.0), std::clamp(g, 0.0, 1.0), std::clamp(b, 0.0, 1.0)};
}

std::uint8_t sample(const dec::DecodedPicture& p, int plane, std::uint32_t x, std::uint32_t y) {
  const dec::Plane& pl = p.planes[plane];
  return pl.data[std::size_t(y) * pl.stride + x];
}

struct Encoded {
  std::vector<Bytes> payloads;
  std::uint64_t stamp;
};

class Source {
 public:
  Source(Codec codec, std::uint32_t w, std::uint32_t h) : codec_(codec), w_(w), h_(h) {
    if (codec == Codec::h264) {
      h264_ = std::make_unique<H264Encoder>(w, h);
    } else {
      vp8_ = std::make_unique<dec::testing::Vp8TestEncoder>(w, h, 20000);
    }
  }
  Encoded next(bool key) {
    const std::uint64_t stamp = molvex_core::now_unix_ms();
    Bytes pic = pattern_i420(w_, h_, stamp, index_++);
    if (codec_ == Codec::h264) return {packetise_h264(h264_->encode(pic, key)), stamp};
    auto frames = vp8_->encode(pic, key);
    if (frames.empty()) return {{}, stamp};
    return {packetise_vp8(frames.back().data, static_cast<std::uint16_t>(index_)), stamp};
  }

 private:
  Codec codec_;
  std::uint32_t w_, h_;
  int index_ = 0;
  std::unique_ptr<H264Encoder> h264_;
  std::unique_ptr<dec::testing::Vp8TestEncoder> vp8_;
};

class PatternThroughPipeline : public ::testing::TestWithParam<Codec> {};

TEST_P(PatternThroughPipeline, EveryFrameDecodesWithItsColoursAndItsStamp) {
  const Codec codec = GetParam();
  constexpr std::uint32_t kW = 1280, kH = 720;
  constexpr int kFrames = 8;
  EventLog events;
  auto log = std::make_shared<testing::FakeRendererLog>();
  auto pipeline = start_pipeline(codec, std::make_unique<testing::FakeRenderer>(log), events.sink(), VideoThreadSettings{});
  auto shared = pipeline->shared();
  render_set_layout(*shared, *make_layout(0, 0, kW, kH, kW, kH, 1, true, true));
  render_set_latency_probe(*shared, true);
  auto intake = PacketIntake::open(shared);
  ASSERT_TRUE(intake);

  Source source(codec, kW, kH);
  std::uint16_t seq = 65530;  // wraps during the test
  std::vector<std::uint64_t> stamps;
  for (int i = 0; i < kFrames; ++i) {
    Encoded e = source.next(i == 0);
    ASSERT_FALSE(e.payloads.empty()) << i;
    stamps.push_back(e.stamp);
    for (auto& p : to_rtp(e.payloads, seq, 3000u * static_cast<std::uint32_t>(i))) {
      ASSERT_EQ(intake->push(std::move(p)), IntakeStatus::queued);
    }
    ASSERT_TRUE(log->wait_frames(static_cast<std::size_t>(i) + 1, 20s)) << "frame " << i;
  }
  ASSERT_TRUE(eventually([&] { return render_latency_samples(*shared).size() >= kFrames; }));
  pipeline->release();

  const PipelineStats stats = shared->stats.snapshot();
  EXPECT_EQ(stats.frames_decoded, static_cast<std::uint64_t>(kFrames));
  EXPECT_EQ(stats.key_frames_decoded, 1u);
  EXPECT_EQ(stats.decoder_name, codec == Codec::h264 ? "libavcodec(sw)" : "libvpx");
  EXPECT_EQ(stats.frames_rendered, static_cast<std::uint64_t>(kFrames));
  EXPECT_EQ(stats.decode_errors, 0u);
  EXPECT_EQ(events.count<Fatal>(), 0);
  EXPECT_EQ(events.count<FirstFrame>(), 1);
  ASSERT_EQ(events.count<VideoSize>(), 1);

  // Colours: the decoded samples at each patch's centre, then through the renderer's matrix.
  auto drawn = log->drawn();
  ASSERT_FALSE(drawn.empty());
  const DecodedFrame& last = *drawn.back().frame;
  EXPECT_EQ(drawn.back().fit.state, FitState::pixel_exact);
  EXPECT_EQ(last.picture.bt709, codec == Codec::h264);  // x264 tags BT.709; VP8 is BT.601
  const ColourMatrix m = yuv_to_rgb_matrix(last.picture.bt709);
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t x = patch_x(i), y = kPatchY;
    const double Y = sample(last.picture, 0, x, y), U = sample(last.picture, 1, x / 2, y / 2),
                 V = sample(last.picture, 2, x / 2, y / 2);
    EXPECT_NEAR(Y, kPatches[i].y, 3) << i;
    EXPECT_NEAR(U, kPatches[i].u, 3) << i;
    EXPECT_NEAR(V, kPatches[i].v, 3) << i;
    const auto got = yuv_to_rgb(m, Y, U, V);
    const auto want = reference_rgb(last.picture.bt709, Y, U, V);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 1e-6) << "patch " << i << " channel " << c;
  }

  // The latency probe read each frame's stamp back out of the picture.
  auto samples = render_latency_samples(*shared);
  ASSERT_EQ(samples.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(samples[i].probe) << i;
    EXPECT_TRUE(samples[i].probe->capture_valid) << i;
    EXPECT_EQ(samples[i].probe->capture_ms, stamps[i]) << i;
    EXPECT_LE(samples[i].received_ms, samples[i].presented_ms + 1) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, PatternThroughPipeline, ::testing::Values(Codec::h264, Codec::vp8),
                         [](const auto& info) { return info.param == Codec::h264 ? "H264" : "VP8"; });

TEST(VideoThread, BacklogSkipsToTheKeyFrameAndResyncsWithoutOne) {
  constexpr std::uint32_t kW = 320, kH = 240;
  H264Encoder encoder(kW, kH);
  std::vector<std::vector<Bytes>> frames;
  for (int i = 0; i < 7; ++i) frames.push_back(packetise_h264(encoder.encode(pattern_i420(kW, kH, 0, i), i == 0 || i == 6)));
  auto [shared, rx] = make_video_shared(4096);
  PacketSender sender = *shared->sender;
  EventLog events;
  std::uint16_t seq = 100;
  const Instant old = Clock::now() - 200ms;
  auto batch = [&](int from, int to, Instant arrival) {
    std::vector<QueuedPacket> all;
    for (int i = from; i < to; ++i) {
      auto q = to_queued(frames[i], seq, 3000u * static_cast<std::uint32_t>(i), arrival);
      std::move(q.begin(), q.end(), std::back_inserter(all));
    }
    ASSERT_EQ(sender.try_send_all(std::move(all)), SendStatus::sent);
  };
  batch(0, 3, old);  // key, P, P, all late: only the key frame is decoded
  VideoThreadSettings steady;
  steady.start_catch_up = 0ms;  // as after the stream's start
  std::thread th(video_thread, std::move(rx), Codec::h264, shared, events.sink(), steady, DecoderFactory{});
  ASSERT_TRUE(eventually([&] { return shared->stats.snapshot().frames_decoded == 1; }));
  EXPECT_EQ(shared->stats.snapshot().backlog_skipped, 2u);
  EXPECT_EQ(shared->stats.snapshot().backlog_resyncs, 0u);

  batch(3, 6, old);  // three late P frames: all dropped, key frame requested
  ASSERT_TRUE(eventually([&] { return shared->stats.snapshot().backlog_resyncs == 1; }));
  EXPECT_EQ(shared->stats.snapshot().backlog_skipped, 5u);
  ASSERT_TRUE(events.wait_count<KeyframeRequest>(1));

  batch(6, 7, Clock::now());  // the key frame that answers it
  ASSERT_TRUE(eventually([&] { return shared->stats.snapshot().frames_decoded == 2; }));
  release_pipeline(*shared);
  sender = PacketSender(nullptr);
  th.join();
  EXPECT_EQ(events.count<Fatal>(), 0);
}

// At the stream's start the first decodes are slow and the frames behind the first key frame queue
// up: within the catch-up time they are decoded rather than dropped for another key frame.
TEST(VideoThread, LateFramesAreDecodedWithinTheStartsCatchUp) {
  constexpr std::uint32_t kW = 320, kH = 240;
  struct Case {
    std::chrono::milliseconds catch_up;
    bool second_batch_decoded;
  };
  for (const Case c : {Case{60s, true}, Case{1ms, false}}) {
    SCOPED_TRACE(c.catch_up.count());
    H264Encoder encoder(kW, kH);
    std::vector<std::vector<Bytes>> frames;
    for (int i = 0; i < 6; ++i) frames.push_back(packetise_h264(encoder.encode(pattern_i420(kW, kH, 0, i), i == 0)));
    auto [shared, rx] = make_video_shared(4096);
    PacketSender sender = *shared->sender;
    EventLog events;
    std::uint16_t seq = 100;
    const Instant old = Clock::now() - 200ms;
    auto batch = [&](int from, int to) {
      std::vector<QueuedPacket> all;
      for (int i = from; i < to; ++i) {
        auto q = to_queued(frames[i], seq, 3000u * static_cast<std::uint32_t>(i), old);
        std::move(q.begin(), q.end(), std::back_inserter(all));
      }
      ASSERT_EQ(sender.try_send_all(std::move(all)), SendStatus::sent);
    };
    VideoThreadSettings settings;
    settings.start_catch_up = c.catch_up;
    batch(0, 3);  // the first key frame and two P frames, late as after a slow first decode
    std::thread th(video_thread, std::move(rx), Codec::h264, shared, events.sink(), settings, DecoderFactory{});
    EXPECT_TRUE(eventually([&] { return shared->stats.snapshot().frames_decoded == 3; }));
    std::this_thread::sleep_for(5ms);  // past the short catch-up
    batch(3, 6);  // still late
    if (c.second_batch_decoded) {
      EXPECT_TRUE(eventually([&] { return shared->stats.snapshot().frames_decoded == 6; }));
      EXPECT_EQ(shared->stats.snapshot().backlog_resyncs, 0u);
      EXPECT_EQ(events.count<KeyframeRequest>(), 0);
    } else {
      EXPECT_TRUE(eventually([&] { return shared->stats.snapshot().backlog_resyncs == 1; }));
      EXPECT_EQ(shared->stats.snapshot().frames_decoded, 3u);
      EXPECT_TRUE(events.wait_count<KeyframeRequest>(1));
    }
    EXPECT_EQ(shared->stats.snapshot().backlog_skipped, c.second_batch_decoded ? 0u : 3u);
    release_pipeline(*shared);
    sender = PacketSender(nullptr);
    th.join();
    EXPECT_EQ(events.count<Fatal>(), 0);
    EXPECT_EQ(shared->stats.snapshot().decode_errors, 0u);
  }
}

// A decoder that answers from a script (then nothing).
class ScriptedDecoder final : public dec::VideoDecoder {
 public:
  explicit ScriptedDecoder(std::deque<dec::DecodeResult> script) : script_(std::move(script)) {}
  dec::DecodeResult decode(std::span<const std::uint8_t>, bool) override {
    if (script_.empty()) return dec::NoPicture{};
    auto r = std::move(script_.front());
    script_.pop_front();
    return r;
  }
  std::string name() const override { return "scripted"; }

 private:
  std::deque<dec::DecodeResult> script_;
};

dec::DecodedPicture small_picture() {
  auto planes = std::make_shared<std::vector<std::uint8_t>>(16 * 16 * 2, 128);
  dec::DecodedPicture p;
  p.width = 16;
  p.height = 16;
  p.planes[0] = {planes->data(), 16, 16, 16};
  p.planes[1] = {planes->data() + 256, 8, 8, 8};
  p.planes[2] = {planes->data() + 320, 8, 8, 8};
  p.keeper = planes;
  return p;
}

struct ScriptedRun {
  explicit ScriptedRun(std::deque<dec::DecodeResult> script, Codec codec = Codec::h264,
                       VideoThreadSettings settings = VideoThreadSettings{}) {
    auto made = make_video_shared(4096);
    shared = made.first;
    sender.emplace(*shared->sender);
    auto box = std::make_shared<std::deque<dec::DecodeResult>>(std::move(script));
    th = std::thread(video_thread, std::move(made.second), codec, shared, events.sink(), settings,
                     [box](Codec) -> dec::MakeResult { return std::unique_ptr<dec::VideoDecoder>(std::make_unique<ScriptedDecoder>(std::move(*box))); });
  }
  ~ScriptedRun() {
    release_pipeline(*shared);
    sender.reset();
    th.join();
  }
  // A key frame with parameter sets, or a P frame, as one RTP packet each unit; `sets` puts
  // parameter sets in front of a P frame too.
  void send(bool key, std::uint32_t ts, bool sets = false) {
    std::vector<Bytes> payloads = key ? std::vector<Bytes>{{0x67, 0x42, 0x00}, {0x68, 0xCE}, {0x65, 0x88, 0x80}}
                                      : std::vector<Bytes>{{0x41, 0x9A, 0x00}};
    if (sets && !key) payloads.insert(payloads.begin(), {Bytes{0x67, 0x42, 0x00}, Bytes{0x68, 0xCE}});
    sender->try_send_all(to_queued(payloads, seq, ts, Clock::now()));
  }
  std::shared_ptr<VideoShared> shared;
  std::optional<PacketSender> sender;
  EventLog events;
  std::thread th;
  std::uint16_t seq = 1;
};

// The first size report among a run's events.
void expect_first_size(const std::vector<VideoEvent>& all, unsigned width, unsigned height) {
  auto size = std::find_if(all.begin(), all.end(), [](const VideoEvent& e) { return std::holds_alternative<VideoSize>(e); });
  ASSERT_NE(size, all.end());
  EXPECT_EQ(std::get<VideoSize>(*size).width, width);
  EXPECT_EQ(std::get<VideoSize>(*size).height, height);
}

// Decodes that each wait (at most 5 s) until the test releases them, then give a small picture: a
// first decode as slow as the test wants.
struct HeldDecodes {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
};
class HeldDecoder final : public dec::VideoDecoder {
 public:
  explicit HeldDecoder(std::shared_ptr<HeldDecodes> held) : held_(std::move(held)) {}
  dec::DecodeResult decode(std::span<const std::uint8_t>, bool) override {
    std::unique_lock lock(held_->mutex);
    held_->changed.wait_for(lock, 5s, [&] { return held_->released; });
    return small_picture();
  }
  std::string name() const override { return "held"; }

 private:
  std::shared_ptr<HeldDecodes> held_;
};

// A key frame announces the picture's size in its parameter sets: the size goes out (and the page
// starts showing the video) before the decode, which for the first picture is slow, is done; the
// renderer prepares for that size meanwhile, also while the page still hides the picture's place
// (it turns to the picture on that size), and draws the picture once it is decoded.
class FirstSizeBeforeDecode : public ::testing::TestWithParam<bool> {};

TEST_P(FirstSizeBeforeDecode, TheSizeGoesOutFromTheKeyFramesParameterSetsBeforeItsDecodeEnds) {
  const bool shown = GetParam();
  auto held = std::make_shared<HeldDecodes>();
  auto [shared, rx] = make_video_shared(4096);
  PacketSender sender(*shared->sender);
  EventLog events;
  std::thread th(video_thread, std::move(rx), Codec::h264, shared, events.sink(), VideoThreadSettings{},
                 [held](Codec) -> dec::MakeResult { return std::unique_ptr<dec::VideoDecoder>(std::make_unique<HeldDecoder>(held)); });
  H264Encoder encoder(320, 240);
  std::uint16_t seq = 1;
  auto log = std::make_shared<testing::FakeRendererLog>();
  std::thread render(render_thread, std::make_unique<testing::FakeRenderer>(log), shared, events.sink());
  render_set_layout(*shared, *make_layout(0, 0, 640, 480, 640, 480, 1, shown, false));
  sender.try_send_all(to_queued(packetise_h264(encoder.encode(pattern_i420(320, 240, 0, 0), true)), seq, 0, Clock::now()));
  EXPECT_TRUE(events.wait_count<VideoSize>(1, 3s)) << "the size waited for the decode";
  EXPECT_TRUE(eventually([&] { return !log->prepared().empty(); })) << "the renderer waited for the decode";
  EXPECT_EQ(log->frames_with_picture(), 0u);
  if (!shown) render_set_layout(*shared, *make_layout(0, 0, 640, 480, 640, 480, 1, true, false));
  held->release();
  ASSERT_TRUE(eventually([&] { return shared->stats.snapshot().frames_decoded == 1; }));
  EXPECT_TRUE(log->wait_frames(1, 5s));
  release_pipeline(*shared);
  sender = PacketSender(nullptr);
  th.join();
  render.join();
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> want{{320, 240}};
  EXPECT_EQ(log->prepared(), want);
  expect_first_size(events.all(), 320, 240);
}

// A preparation that takes longer than the first picture's decode (its pages come slowly on a busy
// machine) gives way as soon as the picture is decoded: the picture is drawn then, not after it.
TEST(FirstSizeBeforeDecode, ASlowPreparationGivesWayToTheDecodedPicture) {
  auto held = std::make_shared<HeldDecodes>();
  auto [shared, rx] = make_video_shared(4096);
  PacketSender sender(*shared->sender);
  EventLog events;
  std::thread th(video_thread, std::move(rx), Codec::h264, shared, events.sink(), VideoThreadSettings{},
                 [held](Codec) -> dec::MakeResult { return std::unique_ptr<dec::VideoDecoder>(std::make_unique<HeldDecoder>(held)); });
  H264Encoder encoder(320, 240);
  std::uint16_t seq = 1;
  auto log = std::make_shared<testing::FakeRendererLog>();
  testing::FakeRendererScript script;
  script.prepare_takes = 30s;  // far beyond the wait for the picture below
  std::thread render(render_thread, std::make_unique<testing::FakeRenderer>(log, script), shared, events.sink());
  render_set_layout(*shared, *make_layout(0, 0, 640, 480, 640, 480, 1, true, false));
  sender.try_send_all(to_queued(packetise_h264(encoder.encode(pattern_i420(320, 240, 0, 0), true)), seq, 0, Clock::now()));
  ASSERT_TRUE(eventually([&] { return !log->prepared().empty(); })) << "the renderer did not prepare";
  held->release();
  EXPECT_TRUE(log->wait_frames(1, 10s)) << "the decoded picture waited for the preparation";
  EXPECT_EQ(log->gave_way(), 1);
  release_pipeline(*shared);
  sender = PacketSender(nullptr);
  th.join();
  render.join();
}

INSTANTIATE_TEST_SUITE_P(PageState, FirstSizeBeforeDecode, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "PlaceShown" : "PlaceStillHidden");
                         });

// The first key frame of a session is large and paced out over tens of milliseconds: its size goes
// out from the packet that carries the parameter sets, before the rest of the frame has arrived.
TEST(VideoThread, TheFirstSizeGoesOutFromTheParameterSetsPacketBeforeTheFrameIsWhole) {
  auto [shared, rx] = make_video_shared(4096);
  PacketSender sender(*shared->sender);
  EventLog events;
  std::thread th(video_thread, std::move(rx), Codec::h264, shared, events.sink(), VideoThreadSettings{},
                 [](Codec) -> dec::MakeResult { return std::unique_ptr<dec::VideoDecoder>(std::make_unique<ScriptedDecoder>(std::deque<dec::DecodeResult>{})); });
  H264Encoder encoder(320, 240);
  std::uint16_t seq = 1;
  auto packets = to_queued(packetise_h264(encoder.encode(pattern_i420(320, 240, 0, 0), true), 200), seq, 0, Clock::now());
  ASSERT_GE(packets.size(), 3u);
  packets.pop_back();  // the frame's last packet (with the marker) has not come yet
  sender.try_send_all(std::move(packets));
  EXPECT_TRUE(events.wait_count<VideoSize>(1, 5s)) << "the size waited for the whole frame";
  EXPECT_EQ(shared->stats.snapshot().frames_decoded, 0u);
  release_pipeline(*shared);
  sender = PacketSender(nullptr);
  th.join();
  expect_first_size(events.all(), 320, 240);
}

TEST(VideoThread, ThreeFailedKeyFramesInARowAreFatal) {
  ScriptedRun run({dec::DecodeError{"坏"}, dec::DecodeError{"坏"}, small_picture(), dec::DecodeError{"坏"},
                   dec::DecodeError{"坏"}, dec::DecodeError{"坏"}});
  run.shared->rtt_ms = 2000;  // the assembler's own requests stay 4.2 s apart
  for (int i = 0; i < 6; ++i) {
    run.send(true, 3000u * static_cast<std::uint32_t>(i));
    // One frame at a time: two key frames in one pass would leave only the newer one.
    ASSERT_TRUE(eventually([&] {
      auto s = run.shared->stats.snapshot();
      return s.decode_errors + s.frames_decoded == static_cast<std::uint64_t>(i) + 1;
    })) << i;
    if (i < 5) {
      EXPECT_EQ(run.events.count<Fatal>(), 0) << "two failures, a picture, then failures count anew";
    }
  }
  // Every failure asked for a key frame at once, not held back by the spacing.
  EXPECT_GE(run.events.count<KeyframeRequest>(), 5);
  ASSERT_TRUE(run.events.wait_count<Fatal>(1));
  auto all = run.events.all();
  EXPECT_EQ(std::get<Fatal>(all.back()).text, "连续 3 个关键帧解码失败：坏");
  EXPECT_EQ(std::get<Fatal>(all.back()).reason, "对方发来的画面无法解码");
  EXPECT_EQ(run.shared->stats.snapshot().decode_errors, 5u);
}

// Frames that open with parameter sets but carry ordinary slices: the assembler takes each for a
// key frame start, the decoder fails each, and none counts as a failed key frame. The streak of
// failures ends the session by its count or by its age.
TEST(VideoThread, FailureStreakOfAnyFrameTypeIsFatal) {
  struct Case {
    std::uint32_t limit;
    std::chrono::milliseconds time;
    const char* start;
  } cases[] = {{12, 600s, "连续 12 帧解码失败（"}, {100000, 300ms, "帧解码失败（"}};
  for (const auto& c : cases) {
    std::deque<dec::DecodeResult> script(400, dec::DecodeError{"坏"});
    script.push_front(small_picture());
    VideoThreadSettings settings;
    settings.error_streak_limit = c.limit;
    settings.error_streak_time = c.time;
    ScriptedRun run(std::move(script), Codec::h264, settings);
    run.shared->rtt_ms = 2000;
    run.send(true, 0);  // one picture first: the streak counts from the failure after it
    ASSERT_TRUE(eventually([&] { return run.shared->stats.snapshot().frames_decoded == 1; }));
    const auto end = Clock::now() + 20s;
    std::uint32_t sent = 0;
    while (run.events.count<Fatal>() == 0 && sent < 390 && Clock::now() < end) {
      ++sent;
      run.send(false, 3000u * sent, true);
      eventually([&] { return run.shared->stats.snapshot().decode_errors >= sent || run.events.count<Fatal>() > 0; });
      if (c.limit > 1000) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(run.events.wait_count<Fatal>(1)) << c.limit;
    const std::string text = std::get<Fatal>(run.events.all().back()).text;
    EXPECT_NE(text.find(c.start), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("：坏")) << text;
    EXPECT_EQ(std::get<Fatal>(run.events.all().back()).reason, "对方发来的画面无法解码");
    if (c.limit < 1000) {
      EXPECT_EQ(run.shared->stats.snapshot().decode_errors, c.limit);
    }
  }
}

// A host whose every frame is refused (1 769 WARN lines in 69 s) gets one line a second, each
// counting the failures left out since the last, and a closing count once they stop: every
// failure is told, in a few lines.
TEST(VideoThread, DecodeFailuresAreLoggedOnceASecondWithACount) {
  molvex_test::LogCapture capture;
  constexpr std::uint32_t kFailures = 300;
  VideoThreadSettings settings;
  settings.error_streak_limit = 100000;
  settings.error_streak_time = 600s;
  ScriptedRun run(std::deque<dec::DecodeResult>(kFailures, dec::DecodeError{"坏"}), Codec::h264, settings);
  run.shared->rtt_ms = 2000;
  run.shared->stream_fps = 10000;  // no frame skipped for the decode budget
  const auto start = Clock::now();
  for (std::uint32_t i = 0; i < kFailures; ++i) {
    run.send(false, 3000u * i, true);
    ASSERT_TRUE(eventually([&] { return run.shared->stats.snapshot().decode_errors > i; })) << i;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  auto told = [&](std::size_t* lines) {
    const std::string text = capture.text();
    std::size_t n = 0, count = 0;
    for (std::size_t pos = 0; (pos = text.find("[viewer] ", pos)) != std::string::npos; ++pos) {
      const std::string line = text.substr(pos, text.find('\n', pos) - pos);
      if (line.starts_with("[viewer] 解码失败（")) {
        ++n;
        ++count;
        if (auto at = line.find("（此前 "); at != std::string::npos) count += std::stoul(line.substr(at + std::strlen("（此前 ")));
      } else if (line.starts_with("[viewer] 又有 ")) {
        count += std::stoul(line.substr(std::strlen("[viewer] 又有 ")));
      }
    }
    if (lines) *lines = n;
    return count;
  };
  EXPECT_TRUE(eventually([&] { return told(nullptr) == kFailures; }, 10s)) << told(nullptr);
  std::size_t lines = 0;
  told(&lines);
  EXPECT_LE(lines, static_cast<std::size_t>(seconds) + 2);
  EXPECT_EQ(run.events.count<Fatal>(), 0);
}

TEST(VideoThread, Vp8KeyFrameSizeIsCheckedBeforeDecoding) {
  // A VP8 key frame header: tag (key, shown), start code, then 14-bit width and height.
  auto key_frame = [](std::uint32_t w, std::uint32_t h) {
    return Bytes{0x90, 0x80, 0x01, 0x10, 0x00, 0x00, 0x9D, 0x01, 0x2A, std::uint8_t(w), std::uint8_t(w >> 8),
                 std::uint8_t(h), std::uint8_t(h >> 8), 0x00};
  };
  struct Case { std::uint32_t w, h; const char* refusal; } cases[] = {
      {8193, 100, "画面尺寸超限：VP8 关键帧 8193×100"}, {8192, 4353, "画面尺寸超限：VP8 关键帧 8192×4353"}, {8192, 4352, nullptr}};
  for (const auto& c : cases) {
    // The scripted decoder answers with a picture: only the size check can refuse the frame.
    ScriptedRun run({small_picture()}, Codec::vp8);
    run.sender->try_send_all(to_queued({key_frame(c.w, c.h)}, run.seq, 1, Clock::now()));
    if (c.refusal) {
      ASSERT_TRUE(run.events.wait_count<KeyframeRequest>(1));
      const auto s = run.shared->stats.snapshot();
      EXPECT_EQ(s.oversize, 1u);
      EXPECT_EQ(s.frames_decoded, 0u);
    } else {
      ASSERT_TRUE(eventually([&] { return run.shared->stats.snapshot().frames_decoded == 1; }));
      EXPECT_EQ(run.shared->stats.snapshot().oversize, 0u);
    }
  }
}

TEST(VideoThread, ThirtyFramesWithoutAPictureRequestAKeyFrame) {
  ScriptedRun run({});
  // A long RTT spaces the assembler's own requests 4.2 s apart, so a slow machine sees only ours.
  run.shared->rtt_ms = 2000;
  run.send(true, 0);
  for (int i = 1; i < 30; ++i) run.send(false, 3000u * static_cast<std::uint32_t>(i));
  ASSERT_TRUE(run.events.wait_count<KeyframeRequest>(1));
  EXPECT_EQ(run.events.count<KeyframeRequest>(), 1);
  EXPECT_EQ(run.events.count<Fatal>(), 0);
}

// A host that sends far more frames than the session asked for (here 2000 a second of small
// pictures, a key frame every twentieth) gets about twice the asked rate decoded and the display's
// rate presented: a frame beyond the decode budget is skipped with the rest until a key frame, and
// a picture that comes before the display could show another waits, replaced by newer ones.
TEST(Pipeline, AFloodOfFramesIsDecodedAndPresentedAtBoundedRates) {
  struct Pictures final : dec::VideoDecoder {
    dec::DecodeResult decode(std::span<const std::uint8_t>, bool) override { return small_picture(); }
    std::string name() const override { return "pictures"; }
  };
  constexpr auto kRefresh = std::chrono::microseconds(16667);
  constexpr auto kFlood = 1500ms;
  EventLog events;
  auto log = std::make_shared<testing::FakeRendererLog>();
  testing::FakeRendererScript script;
  script.refresh_interval = kRefresh;
  auto pipeline = start_pipeline(Codec::h264, std::make_unique<testing::FakeRenderer>(log, script), events.sink(),
                                 VideoThreadSettings{},
                                 [](Codec) -> dec::MakeResult { return std::unique_ptr<dec::VideoDecoder>(std::make_unique<Pictures>()); });
  auto shared = pipeline->shared();
  render_set_layout(*shared, *make_layout(0, 0, 320, 240, 320, 240, 1, true, false));
  std::optional<PacketSender> sender;
  {
    std::lock_guard lock(shared->intake_mutex);
    sender.emplace(*shared->sender);
  }
  const std::vector<Bytes> key = {{0x67, 0x42, 0x00}, {0x68, 0xCE}, {0x65, 0x88, 0x80}}, delta = {{0x41, 0x9A, 0x00}};
  std::uint16_t seq = 1;
  std::uint32_t frames = 0;
  const Instant start = Clock::now();
  for (Instant next = start; Clock::now() - start < kFlood; next += 2ms) {
    for (int i = 0; i < 4; ++i, ++frames)  // 2000 a second
      sender->try_send_all(to_queued(frames % 20 == 0 ? key : delta, seq, 45 * frames, Clock::now()));
    std::this_thread::sleep_until(next + 2ms);
  }
  std::this_thread::sleep_for(100ms);
  pipeline->release();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  const PipelineStats stats = shared->stats.snapshot();
  const std::size_t presented = log->frames_with_picture();
  RecordProperty("frames_sent", std::to_string(frames));
  RecordProperty("decoded", std::to_string(stats.frames_decoded));
  RecordProperty("presented", std::to_string(presented));
  // Twice the highest preset's 60 a second, with one second of that as a burst.
  EXPECT_LE(stats.frames_decoded, static_cast<std::uint64_t>(120 * seconds + 120 + 2)) << frames << " sent";
  // The display's 60 a second, a tenth more, and a burst of four.
  EXPECT_LE(presented, static_cast<std::size_t>(66 * seconds + 4 + 2)) << stats.frames_decoded << " decoded";
  EXPECT_GE(presented, 10u);
  EXPECT_GT(stats.backlog_resyncs, 0u);
  EXPECT_EQ(events.count<Fatal>(), 0);
}

// Threads of this process with that name.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// The track's packets reach the decoder from the thread that delivers them (the network thread),
// with no thread of the pipeline's own waking only to pass each on; once the pipeline is released
// they go back to the track's queue, and a track that ended takes no new sink.
TEST(Pipeline, TheTracksPacketsGoStraightIntoTheQueueUntilRelease) {
  constexpr std::uint32_t kW = 320, kH = 240;
  EventLog events;
  auto log = std::make_shared<testing::FakeRendererLog>();
  auto pipeline = start_pipeline(Codec::h264, std::make_unique<testing::FakeRenderer>(log), events.sink(), VideoThreadSettings{});
  render_set_layout(*pipeline->shared(), *make_layout(0, 0, kW, kH, kW, kH, 1, true, true));
  auto track = std::make_shared<molvex_platform::webrtc::RemoteVideoTrack>("0");
  pipeline->attach_track(track);
  EXPECT_EQ(threads_named("molvex-packets"), 0);
  Source source(Codec::h264, kW, kH);
  std::uint16_t seq = 1;
  for (int i = 0; i < 3; ++i) {
    for (auto& p : to_rtp(source.next(i == 0).payloads, seq, 3000u * static_cast<std::uint32_t>(i))) track->deliver(std::move(p));
    ASSERT_TRUE(log->wait_frames(static_cast<std::size_t>(i) + 1, 20s)) << "frame " << i;
  }
  EXPECT_TRUE(std::holds_alternative<molvex_platform::webrtc::ReadTimeout>(track->read_rtp(0ms)));
  pipeline->release();
  for (auto& p : to_rtp(source.next(false).payloads, seq, 9000u)) track->deliver(std::move(p));
  EXPECT_TRUE(std::holds_alternative<molvex_platform::webrtc::RtpPacketIn>(track->read_rtp(0ms)));

  bool ran = false;
  track->end();
  track->set_sink([&ran](molvex_platform::webrtc::RtpPacketIn) { ran = true; });
  track->deliver({});
  EXPECT_FALSE(ran);
}

TEST(VideoThread, DecoderCreationFailureIsFatal) {
  auto [shared, rx] = make_video_shared(16);
  EventLog events;
  video_thread(std::move(rx), Codec::vp8, shared, events.sink(), VideoThreadSettings{},
               [](Codec) -> dec::MakeResult { return dec::DecodeError{"vpx_codec_dec_init 失败 1"}; });
  auto all = events.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(std::get<Fatal>(all[0]).text, "建解码器失败：vpx_codec_dec_init 失败 1");
}

TEST(VideoThread, SettingsFromTheEnvironment) {
  struct Case { const char* tries; const char* giveup; std::uint32_t want_tries; std::optional<std::uint32_t> want_giveup; } cases[] = {
      {nullptr, nullptr, 10, std::nullopt}, {"0", "10", 1, 50}, {"25", "9000", 20, 5000},
      {" +7 ", " 300 ", 7, 300}, {"abc", "x1", 10, std::nullopt}, {"-3", "", 10, std::nullopt}};
  for (const auto& c : cases) {
    auto s = video_settings_from(c.tries, c.giveup);
    EXPECT_EQ(s.nack_limit, c.want_tries) << (c.tries ? c.tries : "unset");
    EXPECT_EQ(s.fixed_giveup_ms, c.want_giveup) << (c.giveup ? c.giveup : "unset");
  }
}

TEST(PacketIntake, FullQueueDropsAndCounts) {
  auto [shared, rx] = make_video_shared(2);
  auto intake = PacketIntake::open(shared);
  ASSERT_TRUE(intake);
  int queued = 0, dropped = 0;
  for (int i = 0; i < 2005; ++i) {
    molvex_platform::webrtc::RtpPacketIn p;
    p.ssrc = 77;
    p.seq = static_cast<std::uint16_t>(i);
    auto st = intake->push(std::move(p));
    queued += st == IntakeStatus::queued;
    dropped += st == IntakeStatus::dropped;
  }
  EXPECT_EQ(queued, 2);
  EXPECT_EQ(dropped, 2003);
  EXPECT_EQ(shared->queue_drops.load(), 2003u);
  EXPECT_EQ(shared->last_ssrc.load(), 77u);
  { auto gone = std::move(rx); }  // the video thread is gone
  EXPECT_EQ(intake->push({}), IntakeStatus::closed);
  release_pipeline(*shared);
  EXPECT_FALSE(PacketIntake::open(shared));
}

}  // namespace
}  // namespace molvex_viewer
