// The picture side of a host session against our own answering peer: key-frame requests, the
// viewer's quality choices, and how a session ends when the network, the capture or the peer's
// credentials fail.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "core/base/log.hpp"
#include "platform/webrtc/rtp/rtcp_packet.hpp"
#include "tests/host/host_fixture.hpp"

namespace molvex_host::testing {
namespace {

namespace cap = molvex_platform::capture;
namespace enc = molvex_platform::encoder;

// This executable's log lines: the logger is installed once, into a file of its own that goes
// when the executable ends. Every session's lines carry its connection ID.
class LogFile {
 public:
  LogFile() {
    molvex_core::log::LoggerConfig config;
    config.default_level = molvex_core::log::Level::info;
    config.directives = molvex_core::log::default_directives();
    config.path = path_;
    installed_ = molvex_core::log::install(config);
  }
  ~LogFile() { std::filesystem::remove(path_); }
  std::string text() const {
    molvex_core::log::flush();
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool installed() const { return installed_; }

 private:
  std::filesystem::path path_ =
      std::filesystem::temp_directory_path() / ("molvex-host-video-test-" + std::to_string(::getpid()) + ".log");
  bool installed_ = false;
};

LogFile& log_file() {
  static LogFile file;
  return file;
}
// Installed before main, so no session line is missed.
const bool kLogInstalled = log_file().installed();

std::string session_log() {
  EXPECT_TRUE(kLogInstalled);
  return log_file().text();
}

bool connected(HostHarness& h) {
  return h.log.wait([&] { return !h.log.connected.empty(); });
}

cap::StreamConfig config_of(const std::shared_ptr<cap::FakeStreamState>& stream) {
  std::lock_guard lock(stream->mutex);
  return stream->config;
}

// Complete frames from the viewer's track, bounded in time.
class FrameReader {
 public:
  explicit FrameReader(std::shared_ptr<rtc::RemoteVideoTrack> track) : track_(std::move(track)) {}
  std::optional<DepacketizedFrame> next(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto read = track_->read_rtp(50ms);
      if (auto* packet = std::get_if<rtc::RtpPacketIn>(&read)) {
        ssrc = packet->ssrc;
        if (auto frame = depacketizer_.push(*packet)) return frame;
      } else if (std::holds_alternative<rtc::ReadEnd>(read)) {
        break;
      }
    }
    return std::nullopt;
  }
  std::uint32_t ssrc = 0;

 private:
  std::shared_ptr<rtc::RemoteVideoTrack> track_;
  H264Depacketizer depacketizer_;
};

TEST(HostVideo, APliFromTheViewerBringsAKeyFrameNoSoonerThanHalfASecond) {
  HostHarness::Options o;
  o.real_encoder = false;
  HostHarness h(o);
  h.start();
  ASSERT_TRUE(connected(h));
  ASSERT_TRUE(h.push_frame());
  auto track = h.viewer.track();
  ASSERT_TRUE(track);
  FrameReader reader(track);
  // The first frame is a key frame; a still screen then brings plain re-encodes only.
  std::optional<DepacketizedFrame> frame;
  for (int i = 0; i < 50 && !(frame && frame->key); ++i) frame = reader.next();
  ASSERT_TRUE(frame && frame->key);
  const std::uint32_t first_key = frame->timestamp;
  {
    // Connecting asked the capture for a new grab: the first picture shown is not one from before.
    auto stream = h.current_stream();
    ASSERT_TRUE(stream);
    auto asked = [&] {
      std::lock_guard lock(stream->mutex);
      return stream->frame_requests;
    };
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (asked() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(asked(), 1);
  }
  for (int i = 0; i < 2; ++i) {
    frame = reader.next();
    ASSERT_TRUE(frame);
    EXPECT_FALSE(frame->key);
  }
  // A PLI, and the timestamp of the key frame that serves it (none within 60 frames: nullopt).
  auto key_after_pli = [&]() -> std::optional<std::uint32_t> {
    if (h.viewer.pc()->write_rtcp(pli_packet(reader.ssrc))) return std::nullopt;
    for (int i = 0; i < 60; ++i) {
      auto next = reader.next();
      if (!next) return std::nullopt;
      if (next->key) return next->timestamp;
    }
    return std::nullopt;
  };
  // The request is served by a key frame; on the frames' own 90 kHz clock it comes at least
  // 500 ms after the previous key frame (the gap of these small frames is below the floor).
  const auto key_ts = key_after_pli();
  ASSERT_TRUE(key_ts) << "no key frame after the PLI";
  EXPECT_GE(*key_ts - first_key, 45000u);
  // Taking a request lets the next one through: a second PLI is served as well.
  const auto second_ts = key_after_pli();
  ASSERT_TRUE(second_ts) << "no key frame after the second PLI";
  EXPECT_GE(*second_ts - *key_ts, 45000u);
  ASSERT_TRUE(h.inbox_.send(Json::parse(R"({"kind":"hangup","reason":"user"})")));
  ASSERT_TRUE(h.wait_done());
}

// A grab that began before the connection and was handed over after it (the first grab of a
// capture takes a while) shows the screen from before: the viewer's first picture is the grab
// after it, never that one.
TEST(HostVideo, AGrabBegunBeforeTheConnectionNeverReachesTheViewer) {
  HostHarness h;
  h.start();
  ASSERT_TRUE(connected(h));
  auto track = h.viewer.track();
  ASSERT_TRUE(track);
  auto flat = [](cap::PixelBuffer& buffer, std::uint8_t luma) {
    std::fill(buffer.y(), buffer.y() + buffer.stride() * buffer.height(), luma);
    std::fill(buffer.uv(), buffer.uv() + buffer.stride() * (buffer.height() / 2), 128);
  };
  ASSERT_TRUE(h.push_picture([&](cap::PixelBuffer& buffer) {
    flat(buffer, 40);  // the screen a second ago
    buffer.set_taken_at(std::chrono::steady_clock::now() - 1s);
  }));
  std::this_thread::sleep_for(300ms);  // the encoder looks at it (and, before, sent it)
  ASSERT_TRUE(h.push_picture([&](cap::PixelBuffer& buffer) { flat(buffer, 200); }));
  FrameReader reader(track);
  auto first = reader.next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->key);
  Decoder decoder;
  int luma = -1;
  ASSERT_EQ(decoder.decode(first->annexb, nullptr, nullptr, &luma), 1);
  EXPECT_GT(luma, 150) << "the first picture was the grab from before the connection";
  ASSERT_TRUE(h.inbox_.send(Json::parse(R"({"kind":"hangup","reason":"user"})")));
  ASSERT_TRUE(h.wait_done());
}

TEST(HostVideo, EachQualityChoiceReconfiguresTheEncoderOrReopensTheCapture) {
  HostHarness::Options o;
  o.real_encoder = false;
  o.quality = "smooth";
  o.width = 2560;
  o.height = 1440;
  HostHarness h(o);
  h.config.conn_id = "c0ffee00-0000-4000-8000-00000000a001";
  h.start();
  ASSERT_TRUE(connected(h));
  auto ctrl = h.viewer.channel("ctrl");
  ASSERT_TRUE(ctrl && h.viewer.next_message(*ctrl, "displays"));
  auto stream = h.current_stream();
  ASSERT_TRUE(stream);
  EXPECT_EQ(config_of(stream).width, 1280u);
  EXPECT_EQ(config_of(stream).fps, 30u);
  ASSERT_TRUE(h.push_frame());
  auto track = h.viewer.track();
  ASSERT_TRUE(track);
  FrameReader reader(track);
  ASSERT_TRUE(reader.next());

  struct Step {
    const char* level;
    bool reopen;
    std::uint32_t width, height, fps, bitrate;
    const char* line;
  };
  const Step steps[] = {
      // Scaled to 1920 wide with the height a multiple of 16, as the capture sizes pictures.
      {"balanced", true, 1920, 1088, 30, 5000000, "[host] 画质 balanced 抓屏 1920x1088 @30fps 码率 5.0 Mbps"},
      {"balanced", false, 1920, 1088, 30, 5000000, "[host] 画质 balanced 码率 5.0 Mbps"},
      {"hd", true, 2560, 1440, 60, 12000000, "[host] 画质 hd 抓屏 2560x1440 @60fps 码率 12 Mbps"},
      {"smooth", true, 1280, 720, 30, 2000000, "[host] 画质 smooth 抓屏 1280x720 @30fps 码率 2.0 Mbps"},
  };
  std::size_t lines_before = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.line);
    auto before = h.current_stream();
    // One log line per choice: count them, since "balanced" comes twice.
    auto count = [&](const std::string& text) {
      std::size_t n = 0;
      for (auto at = text.find(step.line); at != std::string::npos; at = text.find(step.line, at + 1)) ++n;
      return n;
    };
    if (!step.reopen) lines_before = count(session_log());
    ASSERT_TRUE(h.viewer.send(*ctrl, Json{{"t", "quality"}, {"level", step.level}}));
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (count(session_log()) <= (step.reopen ? 0 : lines_before) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(count(session_log()), step.reopen ? 0 : lines_before);
    auto after = h.current_stream();
    EXPECT_EQ(after != before, step.reopen);
    if (step.reopen) {
      std::lock_guard lock(before->mutex);
      EXPECT_FALSE(before->running);  // the old capture was stopped before the new one started
    }
    EXPECT_EQ(config_of(after).width, step.width);
    EXPECT_EQ(config_of(after).height, step.height);
    EXPECT_EQ(config_of(after).fps, step.fps);
    // A new picture in the new size, then two frames: the rate change is applied by then.
    ASSERT_TRUE(h.push_frame(7));
    ASSERT_TRUE(reader.next());
    ASSERT_TRUE(reader.next());
  }
  ASSERT_TRUE(h.inbox_.send(Json::parse(R"({"kind":"hangup","reason":"user"})")));
  ASSERT_TRUE(h.wait_done());
  // The encoder saw each choice in turn (its creations at a new size count as well): its frame rate,
  // with the rate the path's estimate leaves it, never above the preset's.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rates;
  for (const auto& session : h.fake_encoder()->sessions) {
    for (const auto& r : session->rates) rates.emplace_back(r.average_bps, r.expected_fps);
  }
  std::size_t at = 0;
  for (const auto& step : steps) {
    auto found = std::find_if(rates.begin() + static_cast<long>(at), rates.end(), [&](const auto& r) {
      return r.second == step.fps && r.first > 0 && r.first <= step.bitrate;
    });
    ASSERT_NE(found, rates.end()) << step.line;
    at = static_cast<std::size_t>(found - rates.begin()) + 1;
  }
  for (const auto& [bps, fps] : rates) EXPECT_LE(bps, 12000000u);
}

// The scripted encoder's answer: every frame one slice of `n` bytes (a key frame's is an IDR).
std::function<void(const enc::SampleCallback&, std::int64_t, bool)> frames_of(std::size_t n) {
  return [n](const enc::SampleCallback& done, std::int64_t pts_us, bool key) {
    enc::EncodedSample sample = enc::fake_sample(pts_us, key);
    sample.data.assign(4 + n, 0x5A);
    sample.data[0] = sample.data[1] = 0;
    sample.data[2] = std::uint8_t(n >> 8);
    sample.data[3] = std::uint8_t(n);
    sample.data[4] = key ? 0x65 : 0x41;
    done(0, &sample);
  };
}

// Every video packet whose sequence number is a multiple of `every` is lost: its first
// transmission only, or its resends as well. `dropped` collects the numbers lost.
rtc::PacketHook lose_video(std::uint16_t every, bool resends_too, std::shared_ptr<std::mutex> lost,
                           std::shared_ptr<std::set<std::uint16_t>> dropped) {
  return [every, resends_too, lost, dropped](rtc::PacketDirection d, std::span<const std::uint8_t> p) {
    bool video = d == rtc::PacketDirection::send && p.size() > 12 && (p[0] & 0xC0) == 0x80 && (p[1] & 0x7F) == 102;
    if (!video) return rtc::PacketVerdict{};  // FlexFEC's repair packets have their own payload type
    std::uint16_t seq = static_cast<std::uint16_t>(p[2] << 8 | p[3]);
    if (seq % every != 0) return rtc::PacketVerdict{};
    std::lock_guard lock(*lost);
    return rtc::PacketVerdict{.drop = dropped->insert(seq).second || resends_too};
  };
}

// The host keeps what it sent and resends a packet the viewer reports missing (generic NACK).
TEST(HostVideo, VideoPacketsTheViewerNacksAreResent) {
  auto lost = std::make_shared<std::mutex>();
  auto dropped = std::make_shared<std::set<std::uint16_t>>();
  HostHarness::Options o;
  o.real_encoder = false;
  // The first transmission of every seventh video packet is lost; resends pass.
  o.host_hook = lose_video(7, false, lost, dropped);
  HostHarness h(o);
  h.fake_encoder()->answer = frames_of(3000);  // three packets a frame
  h.start();
  ASSERT_TRUE(connected(h));
  ASSERT_TRUE(h.push_frame());
  auto track = h.viewer.track();
  ASSERT_TRUE(track);
  std::set<std::uint16_t> received, nacked;
  std::optional<std::uint16_t> first, highest;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Read until 60 packets have passed and every gap seen so far is filled.
  while (std::chrono::steady_clock::now() < deadline) {
    auto read = track->read_rtp(50ms);
    auto* packet = std::get_if<rtc::RtpPacketIn>(&read);
    if (!packet) continue;
    received.insert(packet->seq);
    if (!first) first = highest = packet->seq;
    std::vector<std::uint16_t> missing;
    while (static_cast<std::int16_t>(packet->seq - *highest) > 0) {
      highest = static_cast<std::uint16_t>(*highest + 1);
      if (*highest != packet->seq && !received.count(*highest)) missing.push_back(*highest);
    }
    if (!missing.empty()) {
      namespace rtp = molvex_platform::webrtc::rtp;
      auto bytes = rtp::serialize_rtcp(rtp::RtcpBatch{rtp::GenericNack{0x5EED0001u, packet->ssrc, missing}});
      std::vector<std::uint8_t> out(bytes.size());
      for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<std::uint8_t>(bytes[i]);
      ASSERT_FALSE(h.viewer.pc()->write_rtcp(out).has_value());
      nacked.insert(missing.begin(), missing.end());
    }
    std::uint16_t span = static_cast<std::uint16_t>(*highest - *first);
    if (span >= 60 && received.size() == span + 1u) break;
  }
  ASSERT_TRUE(first);
  EXPECT_GE(static_cast<std::uint16_t>(*highest - *first), 60);
  EXPECT_GE(nacked.size(), 5u);
  for (std::uint16_t s : nacked) EXPECT_TRUE(received.count(s)) << "never resent: " << s;
  ASSERT_TRUE(h.inbox_.send(Json::parse(R"({"kind":"hangup","reason":"user"})")));
  ASSERT_TRUE(h.wait_done());
}

// A viewer flooding NACKs while the host stops: once the stop has halted the video sender, the
// NACK history resends nothing either (the connection is kept open a while after the stop, as a
// slow close would keep it).
TEST(HostVideo, NoResendOnceTheStopHaltedTheSender) {
  struct Sends {
    std::mutex mutex;
    std::map<std::uint16_t, int> count;
    bool halted = false;
    int resent_before = 0, resent_after = 0;
  };
  auto sends = std::make_shared<Sends>();
  HostHarness::Options o;
  o.real_encoder = false;
  o.host_hook = [sends](rtc::PacketDirection d, std::span<const std::uint8_t> p) {
    bool video = d == rtc::PacketDirection::send && p.size() > 12 && (p[0] & 0xC0) == 0x80 && (p[1] & 0x7F) == 102;
    if (!video) return rtc::PacketVerdict{};
    std::lock_guard lock(sends->mutex);
    if (++sends->count[static_cast<std::uint16_t>(p[2] << 8 | p[3])] > 1) {
      ++(sends->halted ? sends->resent_after : sends->resent_before);
    }
    return rtc::PacketVerdict{};
  };
  o.close_peer = [](rtc::PeerConnection& pc) {
    std::this_thread::sleep_for(500ms);
    pc.close();
  };
  HostHarness h(o);
  h.fake_encoder()->answer = frames_of(3000);  // three packets a frame
  h.start();
  ASSERT_TRUE(connected(h));
  auto track = h.viewer.track();
  ASSERT_TRUE(track);
  // Video flows without loss for a while, so the resend budget is full when the flood starts.
  std::deque<std::uint16_t> recent;
  std::uint32_t ssrc = 0;
  auto read_some = [&] {
    for (int i = 0; i < 16; ++i) {
      auto read = track->read_rtp(2ms);
      auto* packet = std::get_if<rtc::RtpPacketIn>(&read);
      if (!packet) break;
      ssrc = packet->ssrc;
      recent.push_back(packet->seq);
      if (recent.size() > 4) recent.pop_front();
    }
  };
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(h.push_frame(i));
    std::this_thread::sleep_for(20ms);
    read_some();
  }
  ASSERT_FALSE(recent.empty());
  std::atomic<bool> flooding{true};
  std::mutex recent_mutex;
  std::thread flood([&] {
    namespace rtp = molvex_platform::webrtc::rtp;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (flooding && std::chrono::steady_clock::now() < deadline) {
      std::vector<std::uint16_t> lost;
      {
        std::lock_guard lock(recent_mutex);
        lost.assign(recent.begin(), recent.end());
      }
      auto bytes = rtp::serialize_rtcp(rtp::RtcpBatch{rtp::GenericNack{0x5EED0001u, ssrc, lost}});
      std::vector<std::uint8_t> out(bytes.size());
      for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<std::uint8_t>(bytes[i]);
      (void)h.viewer.pc()->write_rtcp(out);
      std::this_thread::sleep_for(3ms);
    }
  });
  auto resent_before = [&] {
    std::lock_guard lock(sends->mutex);
    return sends->resent_before;
  };
  for (int i = 0; i < 1000 && resent_before() == 0; ++i) {
    if (i % 10 == 0) { ASSERT_TRUE(h.push_frame(i)); }
    std::this_thread::sleep_for(2ms);
    std::lock_guard lock(recent_mutex);
    read_some();
  }
  h.stop_inbox();  // halts the sender before it returns
  {
    std::lock_guard lock(sends->mutex);
    sends->halted = true;
  }
  EXPECT_TRUE(h.wait_done());
  flooding = false;
  flood.join();
  std::lock_guard lock(sends->mutex);
  EXPECT_GT(sends->resent_before, 0);
  EXPECT_EQ(sends->resent_after, 0);
  std::printf("resent before the stop %d, after it %d\n", sends->resent_before, sends->resent_after);
}

// The host offers FlexFEC (5 media packets, 2 repair packets) and the viewer accepts it: with every
// tenth video packet lost, resends included, the host sees loss without a queue in the viewer's
// feedback, turns its repair stream on, and from then on the repair packets bring each loss back.
TEST(HostVideo, WithFlexFecAgreedTenPercentLossIsRepairedWithoutResends) {
  auto lost = std::make_shared<std::mutex>();
  auto dropped = std::make_shared<std::set<std::uint16_t>>();
  HostHarness::Options o;
  o.real_encoder = false;
  o.flexfec = "5,2";
  o.viewer_flexfec = true;
  o.host_hook = lose_video(10, true, lost, dropped);  // only FlexFEC can bring them back
  HostHarness h(o);
  h.fake_encoder()->answer = frames_of(3000);  // three packets a frame
  h.start();
  ASSERT_TRUE(connected(h));
  auto answer = h.viewer.pc()->local_description();  // FlexFEC agreed: the answer keeps it
  ASSERT_TRUE(answer);
  std::string agreed = answer->sdp;
  std::transform(agreed.begin(), agreed.end(), agreed.begin(), [](unsigned char c) { return std::tolower(c); });
  ASSERT_NE(agreed.find("flexfec-03/90000"), std::string::npos) << answer->sdp;
  ASSERT_TRUE(h.push_frame());
  auto track = h.viewer.track();
  ASSERT_TRUE(track);
  auto repair_seen = [&] {
    for (const auto& e : h.viewer.pc()->get_stats().entries) {
      if (e.value("type", "") == "inbound-rtp" && e.value("kind", "") == "video" && e.value("fecPacketsReceived", 0ull) > 0) {
        return true;
      }
    }
    return false;
  };
  // The repair stream starts off; the loss the feedback shows turns it on.
  auto on_by = std::chrono::steady_clock::now() + 30s;
  int pushed = 1;
  while (!repair_seen() && std::chrono::steady_clock::now() < on_by) {
    ASSERT_TRUE(h.push_frame(pushed++));
    while (std::holds_alternative<rtc::RtpPacketIn>(track->read_rtp(10ms))) {
    }
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(repair_seen());
  // Packets from a moment later on: the groups they belong to are all protected.
  for (auto settle = std::chrono::steady_clock::now() + 300ms; std::chrono::steady_clock::now() < settle;) {
    track->read_rtp(10ms);
  }
  auto recovered_now = [&] {
    std::uint64_t recovered = 0;
    for (const auto& e : h.viewer.pc()->get_stats().entries) {
      if (e.value("type", "") == "inbound-rtp" && e.value("kind", "") == "video") recovered = e.value("fecPacketsRecovered", 0ull);
    }
    return recovered;
  };
  std::uint64_t recovered_before = recovered_now();
  std::set<std::uint16_t> received;
  std::optional<std::uint16_t> first, highest;
  int frames = 0;
  H264Depacketizer depacketizer;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Read until 60 packets have passed with no gap left and ten complete frames came out.
  while (std::chrono::steady_clock::now() < deadline) {
    auto read = track->read_rtp(50ms);
    auto* packet = std::get_if<rtc::RtpPacketIn>(&read);
    if (!packet) continue;
    received.insert(packet->seq);
    if (!first) first = highest = packet->seq;
    if (static_cast<std::int16_t>(packet->seq - *highest) > 0) highest = packet->seq;
    if (depacketizer.push(*packet)) ++frames;
    std::uint16_t span = static_cast<std::uint16_t>(*highest - *first);
    if (span >= 60 && received.size() == span + 1u && frames >= 10) break;
    // On a loaded machine the host may read the viewer's late reads as a queue for a while and turn
    // the repair stream down, leaving a gap no repair will fill: start the window again later (a
    // repair stream that never repairs leaves a gap in every window).
    if (span >= 150) {
      received.clear();
      first.reset();
      frames = 0;
      depacketizer = H264Depacketizer{};
      recovered_before = recovered_now();
    }
  }
  ASSERT_TRUE(first);
  const std::uint16_t span = static_cast<std::uint16_t>(*highest - *first);
  EXPECT_GE(span, 60);
  EXPECT_EQ(received.size(), span + 1u) << "packets missing between the first and the last";
  EXPECT_GE(frames, 10);
  std::size_t lost_in_span = 0;
  {
    std::lock_guard lock(*lost);
    for (std::uint16_t s : *dropped) lost_in_span += static_cast<std::uint16_t>(s - *first) <= span;
  }
  EXPECT_GE(lost_in_span, 5u);
  // The viewer's statistics count what FlexFEC brought back.
  EXPECT_GE(recovered_now() - recovered_before, lost_in_span);
  ASSERT_TRUE(h.inbox_.send(Json::parse(R"({"kind":"hangup","reason":"user"})")));
  ASSERT_TRUE(h.wait_done());
}

// A queue fills on the way to the viewer: every video packet waits 80 ms longer than before and a
// tenth of them is lost (the viewer does not ask for resends, so its reports show the loss). The
// host sees the queue in the viewer's feedback and lowers the rate while the picture flows; when
// the queue is gone the rate climbs back to the ceiling and the viewer is told the reduction is over.
TEST(HostVideo, AQueueWithLossLowersTheRateWhileThePictureFlowsAndTheRateClimbsBackAfter) {
  auto lossy = std::make_shared<std::atomic<bool>>(false);
  HostHarness::Options o;
  o.real_encoder = false;
  o.quality = "smooth";  // ceiling 2 Mbit/s
  o.host_hook = [lossy](rtc::PacketDirection d, std::span<const std::uint8_t> p) {
    bool video = d == rtc::PacketDirection::send && p.size() > 12 && (p[0] & 0xC0) == 0x80 && (p[1] & 0x7F) == 102;
    if (!video || !lossy->load()) return rtc::PacketVerdict{};
    return rtc::PacketVerdict{.drop = ((p[2] << 8 | p[3]) % 10) == 0, .delay_ms = 80};
  };
  HostHarness h(o);
  // Frames of about 5 kB (five packets each), 30 a second: 1.2 Mbit/s, most of what the rate
  // allows, so what the feedback shows is the path's and not a sender with nothing to send.
  h.fake_encoder()->answer = frames_of(5000);
  h.start();
  ASSERT_TRUE(connected(h));
  auto ctrl = h.viewer.channel("ctrl");
  ASSERT_TRUE(ctrl && h.viewer.next_message(*ctrl, "displays"));
  ASSERT_TRUE(h.push_frame());
  auto track = h.viewer.track();
  ASSERT_TRUE(track);
  std::atomic<bool> running{true};
  std::thread pusher([&] {
    for (int i = 1; running.load(); ++i) {
      h.push_frame(i);
      std::this_thread::sleep_for(33ms);
    }
  });
  std::atomic<int> complete{0};
  std::thread reader([&] {
    FrameReader frames(track);
    while (running.load()) {
      if (frames.next(200ms)) ++complete;
    }
  });
  // A few seconds without trouble first: the delay the path had is the base the queue shows over.
  std::this_thread::sleep_for(4s);
  lossy->store(true);

  std::optional<Json> down;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until && !down;) {
    auto m = h.viewer.next_message(*ctrl, "abr", 2s);
    if (m && (*m)["auto"] == true) down = m;
  }
  ASSERT_TRUE(down);
  EXPECT_LT((*down)["bitrate"].get<std::uint32_t>(), 2000000u) << down->dump();
  EXPECT_EQ((*down)["ceiling"], 2000000) << down->dump();
  // The picture keeps coming while the queue holds and a tenth is lost.
  int before = complete.load();
  auto flowing = [&](int more) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (complete.load() < before + more && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return complete.load() >= before + more;
  };
  EXPECT_TRUE(flowing(5));

  // The queue and the loss are gone: the rate returns to the ceiling and the viewer is told.
  lossy->store(false);
  std::optional<Json> last;
  auto deadline = std::chrono::steady_clock::now() + 45s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = h.viewer.next_message(*ctrl, "abr", 2s);
    if (!m) continue;
    last = m;
    if ((*m)["bitrate"] == 2000000) break;
  }
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["bitrate"], 2000000) << last->dump();
  EXPECT_EQ((*last)["auto"], false) << last->dump();
  before = complete.load();
  EXPECT_TRUE(flowing(5));
  running = false;
  pusher.join();
  reader.join();
  ASSERT_TRUE(h.inbox_.send(Json::parse(R"({"kind":"hangup","reason":"user"})")));
  ASSERT_TRUE(h.wait_done());
  // A lower rate reached the encoder.
  const auto down_bps = (*down)["bitrate"].get<std::uint32_t>();
  bool lowered = false;
  for (const auto& session : h.fake_encoder()->sessions) {
    for (const auto& r : session->rates) lowered = lowered || r.average_bps <= down_bps;
  }
  EXPECT_TRUE(lowered);
}

// How a session ends, and the line it leaves in the log.
struct EndCase {
  const char* name;
  const char* reason;
  // Arranges the failure; `drop` is the host's receive switch for a dead network.
  std::function<void(HostHarness&, std::atomic<bool>& drop)> before_start, after_connected;
  std::vector<std::string> lines;  // besides "[host] 结束会话 {id} {reason}"
  const char* toast = nullptr;
};

// Every fingerprint line names another certificate than the one the viewer's DTLS presents.
std::string with_wrong_fingerprints(std::string sdp) {
  const std::string key = "a=fingerprint:sha-256 ";
  for (auto at = sdp.find(key); at != std::string::npos; at = sdp.find(key, at + 1)) {
    char& c = sdp[at + key.size()];
    c = c == 'A' ? 'B' : 'A';
  }
  return sdp;
}

std::string without_fingerprints(const std::string& sdp) {
  std::string out;
  std::size_t at = 0;
  while (at < sdp.size()) {
    auto end = sdp.find('\n', at);
    end = end == std::string::npos ? sdp.size() : end + 1;
    std::string line = sdp.substr(at, end - at);
    if (!line.starts_with("a=fingerprint:")) out += line;
    at = end;
  }
  return out;
}

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class HostSessionEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(HostSessionEnds, WithTheReasonAndItsLogLine) {
  const auto& c = GetParam();
  auto drop = std::make_shared<std::atomic<bool>>(false);
  HostHarness::Options o;
  o.real_encoder = false;
  o.manual_clock = true;
  o.host_hook = [drop](rtc::PacketDirection d, std::span<const std::uint8_t>) {
    return rtc::PacketVerdict{.drop = d == rtc::PacketDirection::receive && drop->load()};
  };
  HostHarness h(o);
  const std::string id = std::string("end-") + c.name;  // this case's own lines in the shared log
  h.config.conn_id = id;
  if (c.before_start) c.before_start(h, *drop);
  h.start();
  std::shared_ptr<rtc::DataChannel> ctrl;
  if (c.after_connected) {
    ASSERT_TRUE(connected(h));
    ctrl = h.viewer.channel("ctrl");
    ASSERT_TRUE(ctrl && h.viewer.next_message(*ctrl, "displays"));
    c.after_connected(h, *drop);
  }
  // The session clock moves a second every 100 ms: the ten seconds of a disconnection pass
  // quickly, while the 45 s connect deadline is not reached by any case that connects.
  auto deadline = std::chrono::steady_clock::now() + 40s;
  while (h.log.end_count() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    if (c.after_connected) h.advance_clock(1s);
  }
  ASSERT_TRUE(h.wait_done());
  EXPECT_EQ(h.log.ends_copy(), std::vector<std::string>{c.reason});
  if (c.toast) {
    auto toast = h.viewer.next_message(*ctrl, "toast", 5s);
    ASSERT_TRUE(toast);
    EXPECT_EQ((*toast)["msg"], c.toast);
  }
  auto log = session_log();
  EXPECT_NE(log.find("[host] 结束会话 " + id + " " + c.reason), std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  for (const auto& line : c.lines) {
    auto text = line;
    if (auto at = text.find("{id}"); at != std::string::npos) text.replace(at, 4, id);
    EXPECT_NE(log.find(text), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, HostSessionEnds,
    ::testing::Values(
        // The viewer's DTLS certificate does not match the fingerprint its answer announced.
        EndCase{"IceFailed", "ice-failed",
                [](HostHarness& h, std::atomic<bool>&) {
                  h.viewer.answer_transit = [](Json& a) { a["sdp"] = with_wrong_fingerprints(a["sdp"]); };
                },
                nullptr, {"[host] connectionState failed {id}"}},
        // An answer without any DTLS fingerprint: nothing the core authenticated covers it.
        EndCase{"Insecure", "insecure",
                [](HostHarness& h, std::atomic<bool>&) {
                  h.viewer.answer_transit = [](Json& a) { a["sdp"] = without_fingerprints(a["sdp"]); };
                },
                nullptr, {"[host] answer 里没有 DTLS 指纹，可能遭到中间人攻击 {id}"}},
        // Connected, then nothing more arrives: disconnected, and ten seconds later lost.
        EndCase{"NetworkLost", "network-lost", nullptr,
                [](HostHarness&, std::atomic<bool>& drop) { drop = true; },
                {"[host] connectionState connected {id}"}},
        // The system stopped the capture.
        EndCase{"CaptureEnded", "capture-ended", nullptr,
                [](HostHarness& h, std::atomic<bool>&) { ASSERT_TRUE(h.current_stream()->system_stop("显示器已断开")); },
                {"[host] 采集已停止 "}, "被控端屏幕采集已停止"},
        // The capture thread failed.
        EndCase{"CaptureFailed", "host-crashed", nullptr,
                [](HostHarness& h, std::atomic<bool>&) { ASSERT_TRUE(h.current_stream()->thread_panic("boom")); },
                {"[host] 视频管线失败 "}, "被控端抓屏或编码出错，本次连接已结束，请重新连接"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace molvex_host::testing
