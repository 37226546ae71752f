// A host session answered by headless Chromium in another network namespace: Chromium answers the
// offer, opens ctrl (the session reports connected), a ping from the page comes back as a pong with
// the same stamp, and Chromium decodes the screen the session streams. The quality choices and the
// display switch change the picture size Chromium decodes; a frame lost with all its resends makes
// Chromium ask for a key frame, which the session sends. Only sizes, growing counts and orders are
// checked: never Chromium's rates or timing.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>

#include "tests/host/interop/chromium_host_rig.hpp"

namespace molvex_host::testing {
namespace {

using namespace std::chrono_literals;
namespace cap = molvex_platform::capture;
namespace rtc = molvex_platform::webrtc;

// One frame as the sender handed it to the track: its NAL unit types in order (the units inside a
// STAP-A, the first fragment of a FU-A), the first packet's own type.
struct SentFrame {
  std::uint32_t timestamp = 0;
  int first_packet_type = -1;
  std::vector<int> nal_types;
  bool key() const { return std::find(nal_types.begin(), nal_types.end(), 5) != nal_types.end(); }
  bool starts_with_parameter_sets() const {
    return first_packet_type == 24 && nal_types.size() >= 3 && nal_types[0] == 7 && nal_types[1] == 8;
  }
};

// Plain RTP (before SRTP) of the session's video track, frame by frame.
class SentVideo {
 public:
  void packet(std::span<const std::uint8_t> p) {
    if (p.size() < 13) return;
    std::size_t at = 12 + 4 * std::size_t(p[0] & 0x0F);
    if ((p[0] & 0x10) && p.size() >= at + 4) at += 4 + 4 * std::size_t(p[at + 2] << 8 | p[at + 3]);
    // Padding goes off the end; a packet of padding alone (the sender probing the path) is no frame's.
    std::size_t end = p.size();
    if (p[0] & 0x20) end -= std::min<std::size_t>(end, p.back());
    if (at >= end) return;
    std::uint32_t ts = std::uint32_t(p[4]) << 24 | std::uint32_t(p[5]) << 16 | std::uint32_t(p[6]) << 8 | p[7];
    std::lock_guard lock(mutex_);
    if (!open_) {
      frames_.push_back(SentFrame{ts, p[at] & 0x1F, {}});
      open_ = true;
    }
    SentFrame& frame = frames_.back();
    const std::uint8_t* payload = p.data() + at;
    std::size_t size = end - at;
    int type = payload[0] & 0x1F;
    if (type == 24) {  // STAP-A: 16-bit sizes, each followed by its unit
      for (std::size_t i = 1; i + 2 < size;) {
        std::size_t n = std::size_t(payload[i] << 8 | payload[i + 1]);
        if (n == 0 || i + 2 + n > size) break;
        frame.nal_types.push_back(payload[i + 2] & 0x1F);
        i += 2 + n;
      }
    } else if (type == 28) {  // FU-A: the unit's type from the header of its first fragment
      if (size > 1 && (payload[1] & 0x80)) frame.nal_types.push_back(payload[1] & 0x1F);
    } else {
      frame.nal_types.push_back(type);
    }
    if (p[1] & 0x80) open_ = false;  // the marker: the frame's last packet
  }
  std::vector<SentFrame> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::vector<SentFrame> frames_;
  bool open_ = false;
};

class HostChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("MOLVEX_TEST_NETNS_B") == nullptr) GTEST_SKIP() << "run under interop/with-namespaces";
  }

  // Chromium, the fake screens and a connected session that records what it sends.
  void open(std::vector<ChromiumScreen> screens, const std::string& quality,
            rtc::PacketHook hook = {}) {
    rig_ = std::make_unique<ChromiumHostRig>(std::move(screens));
    ASSERT_TRUE(rig_->ready()) << rig_->chromium().last_error();
    rig_->config.quality = quality;
    rig_->deps.sent_rtp = [sent = sent_](std::span<const std::uint8_t> p) { sent->packet(p); };
    rig_->deps.packet_hook = std::move(hook);
    rig_->start();
    auto failure = rig_->wait_connected(60s);
    ASSERT_FALSE(failure) << *failure;
    // The session reports connected when ctrl opens on its side; the page may learn of the
    // channel a little later.
    bool ctrl_open = false;
    for (int i = 0; i < 200 && !ctrl_open; ++i) {  // 10 s at most
      if (i > 0) std::this_thread::sleep_for(50ms);
      auto channels = rig_->chromium().command({{"cmd", "channels"}});
      if (!channels || !channels->is_string()) continue;
      for (const auto& c : nlohmann::json::parse(channels->get<std::string>(), nullptr, false)) {
        ctrl_open = ctrl_open || (c.is_object() && c.value("label", "") == "ctrl" && c.value("state", "") == "open");
      }
    }
    ASSERT_TRUE(ctrl_open) << "ctrl never opened in the page";
  }

  // Pushes changing frames (about 30 a second) and reads Chromium's statistics every half second
  // until `done` holds for them or `limit` passes; the last statistics read.
  nlohmann::json pump(const std::function<bool(const nlohmann::json&)>& done, std::chrono::seconds limit = 30s) {
    nlohmann::json inbound;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (int i = 0; i < 15; ++i) {
        rig_->push_frame(phase_++);
        std::this_thread::sleep_for(33ms);
      }
      if (auto read = rig_->inbound()) inbound = *read;
      if (inbound.is_object() && done(inbound)) break;
    }
    return inbound;
  }

  static int decoded(const nlohmann::json& inbound) { return inbound.is_object() ? inbound.value("framesDecoded", 0) : 0; }
  static auto size_is(std::uint32_t w, std::uint32_t h, int after_decoded) {
    return [=](const nlohmann::json& s) {
      return s.value("frameWidth", 0u) == w && s.value("frameHeight", 0u) == h && decoded(s) > after_decoded;
    };
  }

  // A ctrl message from the page, then a ping: the pong shows the session has handled the message.
  void send_ctrl_and_sync(const Json& message) {
    ASSERT_TRUE(rig_->chromium().command({{"cmd", "send"}, {"label", "ctrl"}, {"text", message.dump()}}));
    auto pong = rig_->chromium().command({{"cmd", "request"}, {"label", "ctrl"}, {"text", R"({"t":"ping","ts":7})"},
                                          {"expect", R"("t":"pong")"}});
    ASSERT_TRUE(pong) << rig_->chromium().last_error();
  }

  // The first frame on the wire is a key frame that opens with SPS and PPS in one STAP-A.
  void expect_first_frame_key() {
    auto frames = sent_->frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.front().starts_with_parameter_sets()) << "first packet type " << frames.front().first_packet_type;
    EXPECT_TRUE(frames.front().key());
  }

  void hang_up() {
    ASSERT_TRUE(rig_->send(Json{{"kind", "hangup"}, {"reason", "user"}}));
    ASSERT_TRUE(rig_->wait_done(20s));
    EXPECT_EQ(rig_->ends(), std::vector<std::string>{"user"});
  }

  std::shared_ptr<SentVideo> sent_ = std::make_shared<SentVideo>();
  std::unique_ptr<ChromiumHostRig> rig_;
  int phase_ = 0;
};

TEST_F(HostChromium, ChromiumAnswersOpensCtrlRoundTripsAPingAndDecodesTheScreen) {
  ASSERT_NO_FATAL_FAILURE(open({{640, 480}}, "smooth"));
  auto pong = rig_->chromium().command({{"cmd", "request"}, {"label", "ctrl"}, {"text", R"({"t":"ping","ts":424242})"},
                                        {"expect", R"("t":"pong")"}});
  ASSERT_TRUE(pong && pong->is_string()) << rig_->chromium().last_error();
  EXPECT_EQ(pong->get<std::string>(), R"({"t":"pong","ts":424242})");

  auto inbound = pump([](const nlohmann::json& s) { return decoded(s) >= 30; });
  ASSERT_TRUE(inbound.is_object());
  EXPECT_GE(decoded(inbound), 30);
  EXPECT_EQ(inbound.value("mimeType", ""), "video/H264");
  EXPECT_GE(inbound.value("keyFramesDecoded", 0), 1);
  EXPECT_EQ(inbound.value("frameWidth", 0), 640);
  EXPECT_EQ(inbound.value("frameHeight", 0), 480);
  // And it keeps decoding.
  const int before = decoded(inbound);
  EXPECT_GT(decoded(pump([&](const nlohmann::json& s) { return decoded(s) > before; })), before);
  expect_first_frame_key();
  hang_up();
}

// "balanced" on a 1600x900 screen reopens the capture at the full size, "balanced" again only
// reconfigures, "hd" reopens at 60 fps, "smooth" back at 1280x720: Chromium decodes each size.
TEST_F(HostChromium, QualityChoicesChangeThePictureChromiumDecodes) {
  ASSERT_NO_FATAL_FAILURE(open({{1600, 900}}, "smooth"));
  auto inbound = pump(size_is(1280, 720, 0));
  ASSERT_TRUE(size_is(1280, 720, 0)(inbound)) << inbound.dump();
  struct Step {
    const char* level;
    bool reopen;
    std::uint32_t width, height, fps;
  };
  const Step steps[] = {
      {"balanced", true, 1600, 900, 30},
      {"balanced", false, 1600, 900, 30},
      {"hd", true, 1600, 900, 60},
      {"smooth", true, 1280, 720, 30},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.level) + (step.reopen ? " reopens" : " reconfigures"));
    auto before = rig_->current_stream();
    send_ctrl_and_sync(Json{{"t", "quality"}, {"level", step.level}});
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (step.reopen && rig_->current_stream() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    auto after = rig_->current_stream();
    ASSERT_EQ(after != before, step.reopen);
    {
      std::lock_guard lock(after->mutex);
      EXPECT_EQ(after->config.width, step.width);
      EXPECT_EQ(after->config.height, step.height);
      EXPECT_EQ(after->config.fps, step.fps);
    }
    const int seen = decoded(inbound);
    inbound = pump(size_is(step.width, step.height, seen));
    EXPECT_TRUE(size_is(step.width, step.height, seen)(inbound)) << inbound.dump();
  }
  expect_first_frame_key();
  hang_up();
}

// A switch to the second screen (800x600) and back (640x480): the sizes Chromium decodes follow.
TEST_F(HostChromium, SwitchingDisplaysChangesThePictureSizeChromiumDecodes) {
  ASSERT_NO_FATAL_FAILURE(open({{640, 480}, {800, 600}}, "smooth"));
  auto inbound = pump(size_is(640, 480, 0));
  ASSERT_TRUE(size_is(640, 480, 0)(inbound)) << inbound.dump();
  for (auto [id, w, h] : {std::tuple{"2", 800u, 600u}, std::tuple{"1", 640u, 480u}}) {
    SCOPED_TRACE(id);
    auto displays = rig_->chromium().command({{"cmd", "request"},
                                              {"label", "ctrl"},
                                              {"text", Json{{"t", "switch-display"}, {"id", id}}.dump()},
                                              {"expect", R"("t":"displays")"}});
    ASSERT_TRUE(displays && displays->is_string()) << rig_->chromium().last_error();
    auto list = nlohmann::json::parse(displays->get<std::string>(), nullptr, false);
    EXPECT_EQ(list.value("current", ""), id) << displays->get<std::string>();
    const int seen = decoded(inbound);
    inbound = pump(size_is(w, h, seen));
    EXPECT_TRUE(size_is(w, h, seen)(inbound)) << inbound.dump();
  }
  hang_up();
}

// Once Chromium decodes, every packet of the next frame is lost, its resends too: Chromium cannot
// decode on, asks for a key frame (PLI or FIR), and the session sends one, no sooner than half a
// second after the last.
TEST_F(HostChromium, AFrameLostWithItsResendsIsRepairedByTheKeyFrameChromiumAsksFor) {
  struct Loss {
    std::mutex mutex;
    bool armed = false;
    std::optional<std::uint32_t> last;  // the frame being sent
    std::optional<std::uint32_t> lost;
    int dropped = 0;
  };
  auto loss = std::make_shared<Loss>();
  rtc::PacketHook hook = [loss](rtc::PacketDirection d, std::span<const std::uint8_t> p) {
    bool video = d == rtc::PacketDirection::send && p.size() > 12 && (p[0] & 0xC0) == 0x80 && (p[1] & 0x7F) == 102;
    if (!video) return rtc::PacketVerdict{};
    std::uint32_t ts = std::uint32_t(p[4]) << 24 | std::uint32_t(p[5]) << 16 | std::uint32_t(p[6]) << 8 | p[7];
    std::lock_guard lock(loss->mutex);
    if (loss->armed && !loss->lost && loss->last != ts) loss->lost = ts;  // a frame from its first packet
    loss->last = ts;
    bool drop = loss->lost == ts;
    if (drop) ++loss->dropped;
    return rtc::PacketVerdict{.drop = drop};
  };
  ASSERT_NO_FATAL_FAILURE(open({{640, 480}}, "smooth", hook));
  // Chromium's counts while it decodes are the baseline (it may have asked for a key frame on its
  // own at the start); then the loss.
  auto base = pump([](const nlohmann::json& s) { return decoded(s) >= 10; });
  ASSERT_GE(decoded(base), 10) << base.dump();
  auto requests = [](const nlohmann::json& s) { return s.value("pliCount", 0) + s.value("firCount", 0); };
  auto asked = [&](const nlohmann::json& s) { return requests(s) > requests(base); };
  // On busy cores the session may restart from a key frame of its own (its queue of encoded frames
  // ran full) before Chromium asks for one; the loss is then made again on a later frame.
  auto key_after_loss = [&] {
    std::optional<std::uint32_t> lost;
    {
      std::lock_guard lock(loss->mutex);
      lost = loss->lost;
    }
    if (!lost) return false;
    auto frames = sent_->frames();
    auto at = std::find_if(frames.begin(), frames.end(), [&](const SentFrame& f) { return f.timestamp == *lost; });
    return at != frames.end() && std::any_of(at + 1, frames.end(), [](const SentFrame& f) { return f.key(); });
  };
  nlohmann::json inbound = base;
  int keys = 0;
  for (int attempt = 0; attempt < 3 && !asked(inbound); ++attempt) {
    keys = inbound.value("keyFramesDecoded", 0);
    {
      std::lock_guard lock(loss->mutex);
      loss->lost.reset();
      loss->armed = true;
    }
    inbound = pump([&](const nlohmann::json& s) { return asked(s) || key_after_loss(); }, 60s);
  }
  ASSERT_TRUE(asked(inbound)) << "before " << base.dump() << " after " << inbound.dump();
  const int seen = decoded(inbound);
  auto repaired = [&](const nlohmann::json& s) { return decoded(s) > seen + 10 && s.value("keyFramesDecoded", 0) > keys; };
  inbound = pump(repaired);
  EXPECT_TRUE(repaired(inbound)) << inbound.dump();

  std::uint32_t lost;
  {
    std::lock_guard lock(loss->mutex);
    ASSERT_TRUE(loss->lost);
    lost = *loss->lost;
    EXPECT_GT(loss->dropped, 0);
  }
  // On our side of the wire: after the lost frame comes a key frame, at least 500 ms (45000 ticks)
  // after the key frame before it.
  auto frames = sent_->frames();
  auto lost_at = std::find_if(frames.begin(), frames.end(), [&](const SentFrame& f) { return f.timestamp == lost; });
  ASSERT_NE(lost_at, frames.end());
  auto previous_key = std::find_if(std::make_reverse_iterator(lost_at), frames.rend(), [](const SentFrame& f) { return f.key(); });
  auto repair = std::find_if(lost_at + 1, frames.end(), [](const SentFrame& f) { return f.key(); });
  ASSERT_NE(previous_key, frames.rend());
  ASSERT_NE(repair, frames.end());
  EXPECT_TRUE(repair->starts_with_parameter_sets());
  EXPECT_GE(static_cast<std::int32_t>(repair->timestamp - previous_key->timestamp), 45000);
  expect_first_frame_key();
  hang_up();
}

}  // namespace
}  // namespace molvex_host::testing
