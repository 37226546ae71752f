// The native viewer session against the real host session on loopback: the host's offer answered
// by native_session_start, the host's H.264 stream (libx264 on a synthetic screen) decoded and
// drawn, the page events held until attach, ping/pong RTT on "ctrl", and the way back from a
// give-up: a packet lost for good makes the viewer ask for a key frame, and the picture resumes.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <set>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "core/base/clock.hpp"
#include "core/base/log.hpp"
#include "core/runtime.hpp"
#include "tests/host/host_fixture.hpp"
#include "viewer/session/live_sessions.hpp"
#include "viewer/session/native_commands.hpp"
#include "viewer/session/native_manager.hpp"
#include "viewer/session/native_stats.hpp"
#include "viewer/session/session_start.hpp"
#include "viewer/testing/fake_renderer.hpp"
#include "viewer/video_shared.hpp"

namespace molvex_viewer {
namespace {

using namespace std::chrono_literals;
using molvex_host::testing::HostHarness;

// The viewer end of the relay: the core hands the host's offer to the native viewer and the
// candidates after it; the viewer's answer and candidates go to the host session's inbox.
struct Relay : std::enable_shared_from_this<Relay> {
  boost::asio::any_io_executor executor;
  molvex_host::HostInboxSender* inbox = nullptr;
  rtc::PacketHook hook;
  std::shared_ptr<testing::FakeRendererLog> drawn = std::make_shared<testing::FakeRendererLog>();
  std::uint32_t width = 0, height = 0;

  std::mutex mutex;
  std::condition_variable cv;
  std::shared_ptr<NativeSessionHandle> handle;
  std::vector<Json> held;
  std::optional<std::string> start_error;
  bool starting = false, closed = false;
  std::vector<std::pair<std::string, Json>> page;
  std::vector<std::string> fatal;

  // Called from the host session's tasks: never blocks on the start.
  void on_host_signal(const Json& message) {
    const std::string kind = message.value("kind", "");
    std::lock_guard lock(mutex);
    if (closed) return;
    if (kind == "offer") {
      starting = true;
      boost::asio::post(executor, [self = shared_from_this(), sdp = message.value("sdp", "")] { self->start(sdp); });
    } else if (kind == "ice") {
      if (handle) {
        handle->post_signal(message);
      } else {
        held.push_back(message);
      }
    }
  }

  void start(const std::string& sdp) {
    NativeHost native;
    native.send_signal = [inbox = inbox](Json m) { inbox->send(std::move(m)); };
    std::weak_ptr<Relay> weak = weak_from_this();
    native.emit = [weak](const std::string& e, const Json& d) {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mutex);
        self->page.emplace_back(e, d);
      }
    };
    native.on_fatal = [weak](std::string text, std::string) {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mutex);
        self->fatal.push_back(std::move(text));
      }
    };
    SessionStartOptions options;
    options.local_addresses = {"127.0.0.1"};
    options.packet_hook = hook;
    auto r = native_session_start(executor, "c0ffee00-0000-4000-8000-000000000001", sdp, Json::array(),
                                  std::make_unique<testing::FakeRenderer>(drawn), native, options);
    std::lock_guard lock(mutex);
    starting = false;
    if (auto* e = std::get_if<StartError>(&r)) {
      start_error = e->text;
    } else {
      handle = std::get<std::shared_ptr<NativeSessionHandle>>(r);
      // The page's box: the whole picture at its own size.
      render_set_layout(*handle->state()->video, *make_layout(0, 0, width, height, width, height, 1, true, false));
      for (auto& m : held) handle->post_signal(std::move(m));
      held.clear();
      if (closed) handle.reset();
    }
    cv.notify_all();
  }

  std::shared_ptr<NativeSessionHandle> handle_copy() {
    std::lock_guard lock(mutex);
    return handle;
  }

  std::shared_ptr<NativeSessionState> wait_state(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, limit, [&] { return handle || start_error; });
    return handle ? handle->state() : nullptr;
  }

  // Releases the session (as the shell does when the window goes) and waits until it has ended.
  bool finish() {
    std::shared_ptr<NativeSessionHandle> h;
    {
      std::unique_lock lock(mutex);
      closed = true;
      cv.wait_for(lock, 20s, [&] { return !starting; });
      h = std::move(handle);
    }
    if (!h) return true;
    std::weak_ptr<NativeSessionState> weak = h->state();
    h.reset();
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (!weak.expired() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return weak.expired();
  }
};

// The viewer's runtime outlives the host; the viewer session ends before the host does (its
// signals go to the host's inbox).
class RealHost {
 public:
  RealHost(std::uint32_t width, std::uint32_t height, rtc::PacketHook viewer_hook) {
    relay->executor = runtime.executor();
    relay->hook = std::move(viewer_hook);
    relay->width = width;
    relay->height = height;
    HostHarness::Options o;
    o.width = width;
    o.height = height;
    o.signal_relay = [relay = relay](const Json& m) { relay->on_host_signal(m); };
    host = std::make_unique<HostHarness>(o);
    relay->inbox = &host->inbox_;
  }
  ~RealHost() {
    EXPECT_TRUE(relay->finish()) << "the viewer session did not end";
    // Its loop has logged its end: nothing counts as live (what the program's quit waits for).
    EXPECT_TRUE(native_sessions_wait_ended(std::chrono::steady_clock::now() + 5s));
    host.reset();
  }

  // Feeds the fake screen a changing picture (25 a second) until `pred` holds; bounded.
  template <class Pred>
  bool pump_until(Pred pred, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      host->push_frame(phase_ += 3);
      std::this_thread::sleep_for(40ms);
    }
    return true;
  }

  std::size_t page_count(const std::string& name) {
    std::lock_guard lock(relay->mutex);
    return static_cast<std::size_t>(
        std::count_if(relay->page.begin(), relay->page.end(), [&](auto& p) { return p.first == name; }));
  }

  molvex_core::Runtime runtime{4};
  std::shared_ptr<Relay> relay = std::make_shared<Relay>();
  std::unique_ptr<HostHarness> host;

 private:
  int phase_ = 0;
};

std::string counters(const PipelineStats& s) {
  const auto& a = s.assembler;
  return fmt::format("giveups {} kf-requests {} missing {} recovered {} late {} dup {} frames {} decoded {} keys {} "
                     "resyncs {} skipped {} jump {} depack {} errors {}",
                     a.giveups, a.keyframe_requests, a.missing, a.recovered, a.late, a.duplicates, a.frames,
                     s.frames_decoded, s.key_frames_decoded, s.backlog_resyncs, s.backlog_skipped, a.jump_skipped,
                     a.depack_errors, s.decode_errors);
}

bool is_rtp(std::span<const std::uint8_t> p) {
  return p.size() > 12 && (p[0] & 0xC0) == 0x80 && !(p[1] >= 192 && p[1] <= 223);
}

class RealHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    molvex_core::log::LoggerConfig config;
    config.to_stderr = true;
    config.directives = molvex_core::log::default_directives();
    if (const char* v = std::getenv("MOLVEX_TEST_LOG")) molvex_core::log::apply_log_items(config, v);
    molvex_core::log::install(config);
  }
};

TEST_F(RealHostTest, AnswersTheHostDecodesItsScreenAndReachesThePageOnAttach) {
  RealHost rig(640, 360, {});
  rig.host->start();
  auto state = rig.relay->wait_state();
  ASSERT_TRUE(state) << rig.relay->start_error.value_or("no offer");
  EXPECT_EQ(state->codec, VideoCodec::h264);
  EXPECT_EQ(native_sessions_live(), 1u);
  EXPECT_FALSE(native_sessions_wait_ended(std::chrono::steady_clock::now() + 10ms));
  ASSERT_TRUE(rig.host->log.wait([&] { return !rig.host->log.connected.empty(); }));
  ASSERT_TRUE(rig.pump_until([&] { return rig.relay->drawn->frames_with_picture() >= 5; }))
      << "drawn " << rig.relay->drawn->frames_with_picture() << ", decoded "
      << state->video->stats.snapshot().frames_decoded;

  // The drawn pictures are the host's screen size.
  auto drawn = rig.relay->drawn->drawn();
  ASSERT_FALSE(drawn.empty());
  const auto& last = drawn.back();
  ASSERT_TRUE(last.frame);
  EXPECT_EQ(last.frame->picture.width, 640u);
  EXPECT_EQ(last.frame->picture.height, 360u);
  auto stats = state->video->stats.snapshot();
  EXPECT_EQ(stats.frame_width, 640u);
  EXPECT_EQ(stats.frame_height, 360u);

  // Held until the page attaches, then handed over once.
  EXPECT_EQ(rig.page_count("native:dc-open"), 0u);
  Json queued = state->page.attach();
  std::size_t opened = 0, video = 0, first = 0;
  for (const auto& e : queued) {
    if (e["e"] == "native:dc-open") ++opened;
    if (e["e"] == "native:first-frame") ++first;
    if (e["e"] == "native:video") {
      ++video;
      EXPECT_EQ(e["d"], (Json{{"width", 640}, {"height", 360}}));
    }
  }
  EXPECT_EQ(opened, 3u) << queued.dump();
  // The size and first-picture reports come through the session's loop, which a loaded machine may
  // not have reached when the frames are drawn: then they reach the page after the attach, still once.
  for (auto [name, held] : {std::pair{"native:video", video}, std::pair{"native:first-frame", first}}) {
    EXPECT_TRUE(rig.pump_until([&] { return held + rig.page_count(name) >= 1; })) << name;
    EXPECT_EQ(held + rig.page_count(name), 1u) << name;
  }

  // The page's ping on "ctrl" comes back from the host as a pong: the RTT now comes from ctrl.
  std::shared_ptr<rtc::DataChannel> ctrl;
  {
    std::shared_lock lock(state->channels_mutex);
    if (state->channels.count("ctrl")) ctrl = state->channels["ctrl"];
  }
  ASSERT_TRUE(ctrl);
  Json ping{{"t", "ping"}, {"ts", molvex_core::now_unix_ms()}};
  ASSERT_FALSE(ctrl->send_text(ping.dump()).has_value());
  ASSERT_TRUE(rig.pump_until([&] { return state->rtt_source.load() == static_cast<std::uint32_t>(RttSource::ctrl); }, 10s));

  Json report = native_stats_list(*state);
  bool inbound = false;
  for (const auto& e : report) {
    if (e["type"] != "inbound-rtp") continue;
    inbound = true;
    EXPECT_EQ(e["frameWidth"], 640);
    EXPECT_EQ(e["molvexNative"]["codec"], "H264");
    EXPECT_EQ(e["molvexNative"]["rttSource"], "ctrl");
  }
  EXPECT_TRUE(inbound) << report.dump();
  std::lock_guard lock(rig.relay->mutex);
  EXPECT_TRUE(rig.relay->fatal.empty());
}

TEST_F(RealHostTest, APacketLostForGoodEndsInAKeyFrameRequestAndThePictureResumes) {
  // Once armed, the next video packet is chosen and it, and every resend of it (same sequence
  // number: no RTX), never reaches the viewer: NACK cannot bring it back.
  struct Loss {
    std::atomic<bool> armed{false};
    std::atomic<int> victim{-1};
    std::atomic<int> dropped{0};
  };
  auto loss = std::make_shared<Loss>();
  auto hook = [loss](rtc::PacketDirection dir, std::span<const std::uint8_t> p) {
    rtc::PacketVerdict v;
    if (dir != rtc::PacketDirection::receive || !is_rtp(p)) return v;
    const int seq = p[2] << 8 | p[3];
    if (loss->armed.exchange(false)) loss->victim.store(seq);
    if (loss->victim.load() == seq) {
      v.drop = true;
      loss->dropped.fetch_add(1);
    }
    return v;
  };
  RealHost rig(640, 360, hook);
  rig.host->start();
  auto state = rig.relay->wait_state();
  ASSERT_TRUE(state) << rig.relay->start_error.value_or("no offer");
  state->page.attach();
  ASSERT_TRUE(rig.pump_until([&] { return rig.relay->drawn->frames_with_picture() >= 5; }));

  // Past the start (its key frames, the first RTT): the counters settle.
  ASSERT_TRUE(rig.pump_until([&] { return state->video->stats.snapshot().frames_rendered >= 30; }));
  // Usually the assembler gives up on the hole. On a loaded machine the decoder's backlog rule or a
  // key frame of the host's own may clear it first (also a recovery, but not the one under test):
  // then another packet is taken, a few times at most.
  PipelineStats before, at_giveup;
  bool gave_up = false;
  for (int attempt = 0; attempt < 4 && !gave_up; ++attempt) {
    before = state->video->stats.snapshot();
    loss->victim.store(-1);
    loss->dropped.store(0);
    loss->armed.store(true);
    // A give-up comes within 1.5 s of the loss (the assembler's longest wait).
    gave_up = rig.pump_until([&] { return state->video->stats.snapshot().assembler.giveups > before.assembler.giveups; }, 5s);
    at_giveup = state->video->stats.snapshot();
    if (!gave_up) std::cerr << "recovered without a give-up (" << counters(at_giveup) << "); once more\n";
  }
  ASSERT_TRUE(gave_up) << "dropped " << loss->dropped.load() << " " << counters(state->video->stats.snapshot());

  // The give-up asked for a key frame (a PLI); the host's answer is a new key frame, and pictures
  // follow it.
  ASSERT_TRUE(rig.pump_until([&] {
    auto s = state->video->stats.snapshot();
    return s.key_frames_decoded > before.key_frames_decoded && s.frames_rendered >= at_giveup.frames_rendered + 10;
  })) << counters(state->video->stats.snapshot());
  const auto after = state->video->stats.snapshot();
  EXPECT_GT(after.assembler.keyframe_requests, before.assembler.keyframe_requests);
  EXPECT_GT(after.assembler.nack_packets, before.assembler.nack_packets) << "the lost packet was asked for again first";
  EXPECT_EQ(after.frame_width, 640u);

  Json report = native_stats_list(*state);
  for (const auto& e : report) {
    if (e["type"] == "inbound-rtp") {
      EXPECT_GE(e["pliCount"].get<int>(), 1) << e.dump();
    }
  }
  std::lock_guard lock(rig.relay->mutex);
  EXPECT_TRUE(rig.relay->fatal.empty());
}

// The latency bar the host's test pattern carries: 64 cells of 16 x 16 at y = 16, cell i at
// x = 16 + 16 i, white when bit 63 - i of `stamp` is set; the rest of the screen mid grey.
void paint_latency_bar(molvex_platform::capture::PixelBuffer& b, std::uint64_t stamp) {
  for (std::uint32_t y = 0; y < b.height(); ++y) std::memset(b.y() + y * b.stride(), 110, b.width());
  for (std::uint32_t y = 16; y < 32; ++y) {
    for (std::uint32_t i = 0; i < 64; ++i) {
      const bool set = (stamp >> (63 - i)) & 1u;
      std::memset(b.y() + y * b.stride() + 16 + 16 * i, set ? 235 : 16, 16);
    }
  }
  for (std::uint32_t y = 0; y < b.height() / 2; ++y) std::memset(b.uv() + y * b.stride(), 128, b.width());
}

TEST_F(RealHostTest, TheLatencyProbeReadsTheHostsCaptureStampFromThePresentedPicture) {
  RealHost rig(1280, 720, {});
  rig.host->start();
  auto state = rig.relay->wait_state();
  ASSERT_TRUE(state) << rig.relay->start_error.value_or("no offer");
  state->page.attach();
  ASSERT_TRUE(rig.pump_until([&] { return rig.relay->drawn->frames_with_picture() >= 1; }, 30s));
  // The page switches the probe on and reads the samples through its command, as the latency
  // bar reader does.
  NativeManager manager;
  manager.insert_session("viewer-lat", state->conn_id, rig.relay->handle_copy());
  ASSERT_EQ(native_lat(manager, "viewer-lat", true, std::nullopt), CommandResult(Json::array()));

  // Each picture carries the wall-clock time it was made; the probe must read one of them back.
  std::set<std::uint64_t> stamps;
  Json read = Json::array();
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    const std::uint64_t now = molvex_core::now_unix_ms();
    if (rig.host->push_picture([now](auto& b) { paint_latency_bar(b, now); })) stamps.insert(now);
    std::this_thread::sleep_for(50ms);
    auto r = native_lat(manager, "viewer-lat", std::nullopt, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<Json>(r));
    read = Json::array();
    for (const auto& sample : std::get<Json>(r))
      if (sample["capture"].get<std::uint64_t>() != 0) read.push_back(sample);
    if (read.size() >= 5) break;
  }
  ASSERT_GE(read.size(), 5u) << "pictures sent " << stamps.size();
  for (const auto& r : read) {
    const auto capture = r["capture"].get<std::uint64_t>();
    EXPECT_TRUE(stamps.count(capture)) << r.dump() << " does not carry a stamp that was sent";
    EXPECT_LE(capture, r["recv"].get<std::uint64_t>());
    EXPECT_LE(r["recv"].get<std::uint64_t>(), r["decoded"].get<std::uint64_t>());
    EXPECT_LE(r["decoded"].get<std::uint64_t>(), r["presented"].get<std::uint64_t>());
    EXPECT_LT(r["presented"].get<std::uint64_t>() - capture, 10000u);
    EXPECT_EQ(r["est"], true) << "the fake renderer reports estimated presentations";
  }
}

}  // namespace
}  // namespace molvex_viewer
