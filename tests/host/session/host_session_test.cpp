// A host session against our own answering peer: offer, answer and candidates through the
// callbacks and the inbox, the control channel, the H.264 stream decoded with libavcodec, and the
// ends of a session.
#include "host/session/host_session.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "host/session/peer_log_budget.hpp"
#include "tests/core/log_capture.hpp"
#include "tests/host/host_fixture.hpp"

namespace molvex_host::testing {
namespace {

std::multiset<std::string> session_threads() {
  static const std::set<std::string> names{"molvex-encoder", "molvex-rtp", "molvex-rtcp", "molvex-input",
                                           "molvex-cursor", "molvex-file-rx"};
  std::multiset<std::string> found;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* d = dir ? readdir(dir) : nullptr) {
    std::ifstream comm(std::string("/proc/self/task/") + d->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && names.count(name)) found.insert(name);
  }
  if (dir) closedir(dir);
  return found;
}

bool connected(HostHarness& h) {
  return h.log.wait([&] { return !h.log.connected.empty(); });
}

TEST(HostSession, StreamsDecodableVideoAndServesCtrlToOurAnsweringPeer) {
  HostHarness h;
  h.start();
  ASSERT_TRUE(h.log.wait([&] { return !h.log.signals.empty(); }));
  {
    std::lock_guard lock(h.log.mutex);
    EXPECT_EQ(h.log.signals[0]["kind"], "offer");
    EXPECT_NE(h.log.signals[0]["sdp"].get<std::string>().find("m=video"), std::string::npos);
  }
  ASSERT_TRUE(connected(h));
  auto ctrl = h.viewer.channel("ctrl");
  ASSERT_TRUE(ctrl);
  EXPECT_TRUE(h.viewer.channel("file"));
  auto input = h.viewer.channel("input");
  ASSERT_TRUE(input);
  EXPECT_FALSE(input->init().ordered);
  EXPECT_EQ(input->init().max_retransmits, 0);

  auto caps = h.viewer.next_message(*ctrl, "cur-caps");
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->dump(), R"({"t":"cur-caps","inFrame":false})");
  auto displays = h.viewer.next_message(*ctrl, "displays");
  ASSERT_TRUE(displays);
  EXPECT_EQ(displays->dump(),
            R"({"t":"displays","list":[{"id":"1","name":"Screen 1","width":320,"height":240,"primary":true}],"current":"1"})");

  ASSERT_TRUE(h.viewer.send(*ctrl, Json::parse(R"({"t":"ping","ts":12.5})")));
  auto pong = h.viewer.next_message(*ctrl, "pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->dump(), R"({"t":"pong","ts":12.5})");
  ASSERT_TRUE(h.viewer.send(*ctrl, Json::parse(R"({"t":"ping"})")));
  pong = h.viewer.next_message(*ctrl, "pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->dump(), R"({"t":"pong","ts":null})");
  auto ping = h.viewer.next_message(*ctrl, "ping", 5s);  // every 2 s from the host
  ASSERT_TRUE(ping);
  EXPECT_TRUE((*ping)["ts"].is_number_unsigned());

  // One still picture: the encoder re-encodes it every 200 ms, each a frame of its own.
  ASSERT_TRUE(h.push_frame());
  auto track = h.viewer.track();
  ASSERT_TRUE(track);
  H264Depacketizer depacketizer;
  Decoder decoder;
  int decoded = 0, frames = 0, width = 0, height = 0;
  std::optional<std::uint32_t> last_ts;
  std::optional<std::uint16_t> last_seq;
  bool first_key = false;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (decoded < 4 && std::chrono::steady_clock::now() < deadline) {
    auto read = track->read_rtp(100ms);
    auto* packet = std::get_if<rtc::RtpPacketIn>(&read);
    if (!packet) continue;
    EXPECT_EQ(packet->payload_type, 102);
    if (last_seq) {
      EXPECT_EQ(static_cast<std::uint16_t>(*last_seq + 1), packet->seq);
    }
    last_seq = packet->seq;
    auto frame = depacketizer.push(*packet);
    if (!frame) continue;
    if (frames++ == 0) first_key = frame->key;
    EXPECT_LE(frame->largest_packet, 1200u);
    if (last_ts) {
      // 90 kHz: re-encodes 200 ms apart are about 18000 ticks apart.
      std::uint32_t delta = frame->timestamp - *last_ts;
      EXPECT_GT(delta, 9000u);
      EXPECT_LT(delta, 90000u);
    }
    last_ts = frame->timestamp;
    decoded += decoder.decode(frame->annexb, &width, &height);
  }
  EXPECT_TRUE(first_key);
  EXPECT_GE(decoded, 4);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 240);

  // The viewer hangs up: on_end with its reason, once, and the task finishes.
  ASSERT_TRUE(h.inbox_.send(Json::parse(R"({"kind":"hangup","reason":"user"})")));
  ASSERT_TRUE(h.wait_done());
  EXPECT_EQ(h.log.ends_copy(), std::vector<std::string>{"user"});
  std::lock_guard lock(h.log.mutex);
  EXPECT_EQ(h.log.connected.size(), 1u);
}

TEST(HostSession, CtrlClosedByTheViewerEndsAsPeerClosed) {
  HostHarness h;
  h.start();
  ASSERT_TRUE(connected(h));
  auto ctrl = h.viewer.channel("ctrl");
  ASSERT_TRUE(ctrl);
  ASSERT_TRUE(h.viewer.next_message(*ctrl, "displays"));
  ctrl->close();
  ASSERT_TRUE(h.log.wait([&] { return !h.log.ends.empty(); }));
  ASSERT_TRUE(h.wait_done());
  EXPECT_EQ(h.log.ends_copy(), std::vector<std::string>{"peer-closed"});
}

TEST(HostSession, NoAnswerEndsWithIceTimeoutOnTheSessionClock) {
  HostHarness::Options o;
  o.answer = false;
  o.manual_clock = true;
  o.real_encoder = false;
  HostHarness h(o);
  h.start();
  ASSERT_TRUE(h.log.wait([&] { return !h.log.signals.empty(); }));
  h.advance_clock(44s);
  std::this_thread::sleep_for(600ms);  // two ticks at 44 s: not yet
  EXPECT_EQ(h.log.end_count(), 0u);
  h.advance_clock(1100ms);
  ASSERT_TRUE(h.log.wait([&] { return !h.log.ends.empty(); }));
  ASSERT_TRUE(h.wait_done());
  EXPECT_EQ(h.log.ends_copy(), std::vector<std::string>{"ice-timeout"});
}

TEST(HostSession, ShellDroppingTheInboxEndsSilentlyAndEveryThreadIsGone) {
  HostHarness::Options o;
  o.real_encoder = false;
  HostHarness h(o);
  h.start();
  ASSERT_TRUE(connected(h));
  EXPECT_FALSE(session_threads().empty());
  h.stop_inbox();
  ASSERT_TRUE(h.wait_done());
  EXPECT_EQ(h.log.end_count(), 0u);
  // The encoder, sender, key-frame reader and input threads are joined by the session's release.
  EXPECT_TRUE(session_threads().empty());
}

TEST(HostSession, AHangingCloseIsBoundedAndTheSessionStillReleasesEverything) {
  std::mutex hang_mutex;
  std::condition_variable hang_cv;
  bool release = false, closed = false;
  HostHarness::Options o;
  o.real_encoder = false;
  o.close_peer = [&](rtc::PeerConnection& pc) {
    std::unique_lock lock(hang_mutex);
    hang_cv.wait_for(lock, 15s, [&] { return release; });
    pc.close();
    closed = true;
    hang_cv.notify_all();
  };
  HostHarness h(o);
  h.start();
  ASSERT_TRUE(connected(h));
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.inbox_.send(Json::parse(R"({"kind":"hangup","reason":"user"})")));
  ASSERT_TRUE(h.wait_done(10s));
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 8s);
  EXPECT_TRUE(session_threads().empty());
  std::unique_lock lock(hang_mutex);
  release = true;
  hang_cv.notify_all();
  // The connection (and the channels' pending reads) must be gone before the runtime is.
  EXPECT_TRUE(hang_cv.wait_for(lock, 10s, [&] { return closed; }));
}

TEST(HostSession, AnExceptionInAHandlerIsReportedOnceAsHostCrashed) {
  HostHarness::Options o;
  o.real_encoder = false;
  o.throw_on_connected = true;  // thrown inside the ctrl-open handler
  HostHarness h(o);
  h.start();
  ASSERT_TRUE(h.log.wait([&] { return !h.log.ends.empty(); }));
  ASSERT_TRUE(h.wait_done());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.log.ends_copy(), std::vector<std::string>{"host-crashed"});
  EXPECT_TRUE(session_threads().empty());
}

// A handler that throws while the ticker's Tick waits in the queue: the session ends as crashed and
// nothing of it keeps running on the runtime (the ticker used to re-arm its timer for ever).
TEST(HostSession, AFailedTaskLeavesNothingRunningOnTheRuntime) {
  HostHarness::Options o;
  o.real_encoder = false;
  HostHarness h(o);
  h.deps.tick = 1ms;
  std::atomic<bool> fail{false};
  h.deps.list_displays = [list = h.deps.list_displays, &fail] {
    if (!fail) return list();
    std::this_thread::sleep_for(50ms);  // ticks fall due meanwhile
    throw std::runtime_error("listing failed");
  };
  h.start();
  ASSERT_TRUE(connected(h));
  auto ctrl = h.viewer.channel("ctrl");
  ASSERT_TRUE(ctrl);
  fail = true;
  ASSERT_TRUE(h.viewer.send(*ctrl, Json::parse(R"({"t":"switch-display","id":"2"})")));
  ASSERT_TRUE(h.log.wait([&] { return !h.log.ends.empty(); }));
  ASSERT_TRUE(h.wait_done());
  EXPECT_EQ(h.log.ends_copy(), std::vector<std::string>{"host-crashed"});
  EXPECT_TRUE(h.drain_runtime(10s));
}

// The viewer chooses quality and display as often as it likes: the lines they cause share the
// peer's allowance, so a flood leaves a bounded trace.
TEST(HostSession, QualityAndDisplayFloodsLeaveABoundedTrace) {
  molvex_test::LogCapture capture;
  HostHarness::Options o;
  o.real_encoder = false;
  o.displays = 2;
  HostHarness h(o);
  h.start();
  ASSERT_TRUE(connected(h));
  auto ctrl = h.viewer.channel("ctrl");
  ASSERT_TRUE(ctrl);
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(h.viewer.send(*ctrl, Json{{"t", "quality"}, {"level", i % 2 ? "hd" : "smooth"}}));
    ASSERT_TRUE(h.viewer.send(*ctrl, Json{{"t", "switch-display"}, {"id", i % 2 ? "1" : "2"}}));
  }
  ASSERT_TRUE(h.viewer.send(*ctrl, Json{{"t", "ping"}, {"ts", 1}}));
  ASSERT_TRUE(h.viewer.next_message(*ctrl, "pong", 120s));
  const std::string text = capture.text();
  std::size_t lines = 0;
  for (const char* what : {"[host] 画质", "[host] 已切换到显示器"}) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++lines;
  }
  EXPECT_GT(lines, 0u);
  EXPECT_LE(lines, kPeerLogLinesPerMinute);
}

// An encoder backend that notes when an encoder is asked for.
class NotingBackend final : public molvex_platform::encoder::H264Backend {
 public:
  explicit NotingBackend(std::shared_ptr<molvex_platform::encoder::H264Backend> inner) : inner_(std::move(inner)) {}
  molvex_platform::encoder::CreateResult create(const molvex_platform::encoder::SessionSettings& settings,
                                                const molvex_platform::encoder::RateSettings& rate, bool require_hardware,
                                                molvex_platform::encoder::SampleCallback callback) override {
    asked = true;
    return inner_->create(settings, rate, require_hardware, std::move(callback));
  }
  std::string software_name() const override { return inner_->software_name(); }
  std::atomic<bool> asked{false};

 private:
  std::shared_ptr<molvex_platform::encoder::H264Backend> inner_;
};

// The encoder is made (and does its one-time work) while the capture is still starting, from the
// size the capture will have, so that it is ready before the viewer connects.
TEST(HostSession, TheEncoderIsMadeWhileTheCaptureStarts) {
  HostHarness::Options o;
  o.real_encoder = false;
  HostHarness h(o);
  auto backend = std::make_shared<NotingBackend>(h.deps.encoder_backend);
  h.deps.encoder_backend = backend;
  std::atomic<bool> made_before_start{false};
  h.deps.start_capture = [start = h.deps.start_capture, backend, &made_before_start](
                             const molvex_media::DisplayInfo& d, std::uint32_t max_width, std::uint32_t fps,
                             molvex_media::FrameSink sink) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!backend->asked && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    made_before_start = backend->asked.load();
    return start(d, max_width, fps, std::move(sink));
  };
  h.start();
  ASSERT_TRUE(connected(h));
  EXPECT_TRUE(made_before_start) << "the encoder waited for the capture to start";
}

// Quality and display choices queued behind a capture reopen collapse to the newest of each: a
// burst of 600 costs a few reopens, not 600, and the session ends up on the last choice.
TEST(HostSession, QueuedVideoChoicesCollapseToTheNewest) {
  HostHarness::Options o;
  o.real_encoder = false;
  o.displays = 2;
  HostHarness h(o);
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool gate_open = false;
  std::atomic<int> starts{0};
  // The first reopen waits until the whole burst is queued behind it.
  h.deps.start_capture = [start = h.deps.start_capture, &gate_mutex, &gate_cv, &gate_open, &starts](
                             const molvex_media::DisplayInfo& d, std::uint32_t max_width, std::uint32_t fps,
                             molvex_media::FrameSink sink) {
    if (starts++ > 0) {
      std::unique_lock lock(gate_mutex);
      gate_cv.wait_for(lock, 20s, [&] { return gate_open; });
    }
    return start(d, max_width, fps, std::move(sink));
  };
  h.start();
  ASSERT_TRUE(connected(h));
  auto ctrl = h.viewer.channel("ctrl");
  ASSERT_TRUE(ctrl);
  ASSERT_TRUE(h.viewer.next_message(*ctrl, "displays"));
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(h.viewer.send(*ctrl, Json{{"t", "quality"}, {"level", i % 2 ? "hd" : "balanced"}}));
    ASSERT_TRUE(h.viewer.send(*ctrl, Json{{"t", "switch-display"}, {"id", i % 2 ? "2" : "1"}}));
  }
  // Answered once the burst is handled; the choices waiting are applied after it.
  ASSERT_TRUE(h.viewer.send(*ctrl, Json{{"t", "ping"}, {"ts", 1}}));
  const auto sent_by = std::chrono::steady_clock::now() + 20s;
  while ((ctrl->buffered_amount() > 0 || !ctrl->fully_acknowledged()) && std::chrono::steady_clock::now() < sent_by) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(500ms);  // the host's reader queues what arrived
  {
    std::lock_guard lock(gate_mutex);
    gate_open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(h.viewer.next_message(*ctrl, "pong", 20s));
  // The session ends up on the last choice: the second display at "hd".
  const auto applied_by = std::chrono::steady_clock::now() + 20s;
  auto applied = [&] {
    auto stream = h.current_stream();
    std::lock_guard lock(stream->mutex);
    return stream->display.width == 640u && stream->config.fps == 60u;
  };
  while (!applied() && std::chrono::steady_clock::now() < applied_by) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(applied());
  // The first start, the reopen held at the gate, then one quality change and one switch for what
  // waited behind it. On a loaded machine the reader may still be queueing the burst when the gate
  // opens: each later part costs two more, still far from one reopen per request (600).
  EXPECT_LE(starts.load(), 40);
}

TEST(HostSession, BadCtrlInputIsDroppedAndTheSessionKeepsServing) {
  HostHarness::Options o;
  o.real_encoder = false;
  HostHarness h(o);
  h.start();
  ASSERT_TRUE(connected(h));
  auto ctrl = h.viewer.channel("ctrl");
  auto input = h.viewer.channel("input");
  ASSERT_TRUE(ctrl && input);
  ASSERT_TRUE(h.viewer.next_message(*ctrl, "displays"));
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  std::string deep_ts = R"({"t":"ping","ts":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const std::vector<std::string> bad = {
      "", "not json", "[]", "42", "null", R"({"t":5})", R"({"x":"ping"})", R"({"t":null})", deep, deep_ts,
      R"({"t":"pong","ts":"yesterday"})", R"({"t":"pong","ts":-5})", R"({"t":"vdiag","line":{"a":1}})",
      R"({"t":"client","mobile":"yes"})", R"({"t":"client","mobile":1})", R"({"t":"quality","level":"ultra"})",
      R"({"t":"quality","level":["hd"]})", R"({"t":"quality"})", R"({"t":"switch-display","id":{"x":1}})",
      R"({"t":"switch-display","id":"99"})", R"({"t":"switch-display"})", R"({"t":"clip","text":5})",
      R"({"t":"mm","x":"a","y":1})", R"({"t":"md","b":1.0})", R"({"t":"kd","code":""})",
      R"({"t":"combo","keys":"KeyA"})", R"({"t":"no-such-kind"})", R"({"t":"res-set"})",
      R"({"t":"vdiag","line":")" + std::string(250000, 'x') + R"("})",
  };
  for (const auto& text : bad) {
    if (text.empty()) continue;  // an empty message is not sent as text by the layer
    ASSERT_FALSE(ctrl->send_text(text).has_value()) << text.substr(0, 40);
  }
  const std::vector<std::byte> binary(1000, std::byte{0x7B});
  ASSERT_FALSE(ctrl->send_binary(binary).has_value());
  // "input" may still be opening on our side; what it takes is dropped by the host anyway.
  (void)input->send_binary(binary);
  (void)input->send_text(R"({"t":"kd","code":"KeyA"})");
  (void)input->send_text(deep);
  // The unknown display answers with a toast and the list; the deep "ts" gets no pong.
  auto toast = h.viewer.next_message(*ctrl, "toast");
  ASSERT_TRUE(toast);
  EXPECT_EQ((*toast)["msg"], "找不到该显示器");
  ASSERT_TRUE(h.viewer.send(*ctrl, Json::parse(R"({"t":"ping","ts":"after"})")));
  auto pong = h.viewer.next_message(*ctrl, "pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["ts"], "after");
  EXPECT_EQ(h.log.end_count(), 0u);
  ASSERT_TRUE(h.inbox_.send(Json::parse(R"({"kind":"hangup","reason":"user"})")));
  ASSERT_TRUE(h.wait_done());
}

// Each ready event reaches the session's loop by a posted completion, never inside the previous
// one: a burst of many small events is a long queue, not a deep stack.
TEST(HostSession, BurstsOfSmallEventsLeaveTheSessionAnsweringPing) {
  HostHarness::Options o;
  o.real_encoder = false;
  HostHarness h(o);
  h.start();
  ASSERT_TRUE(connected(h));
  auto ctrl = h.viewer.channel("ctrl");
  auto input = h.viewer.channel("input");
  ASSERT_TRUE(ctrl && input);
  ASSERT_TRUE(h.viewer.next_message(*ctrl, "displays"));
  ASSERT_TRUE(h.push_frame());
  auto track = h.viewer.track();
  ASSERT_TRUE(track);
  std::optional<std::uint32_t> ssrc;
  for (auto end = std::chrono::steady_clock::now() + 20s; !ssrc && std::chrono::steady_clock::now() < end;) {
    auto read = track->read_rtp(100ms);
    if (auto* packet = std::get_if<rtc::RtpPacketIn>(&read)) ssrc = packet->ssrc;
  }
  ASSERT_TRUE(ssrc);

  constexpr int kBurst = 20000;
  // Slow to parse: the loop is busy while what follows piles up behind it.
  const std::string slow = R"({"t":"ping","ts":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  struct Burst {
    std::string name;
    std::function<void()> send;
  };
  const std::vector<Burst> bursts = {
      {"one-byte ctrl messages", [&] { for (int i = 0; i < kBurst; ++i) ASSERT_FALSE(ctrl->send_text("x")); }},
      {"empty ctrl messages", [&] { for (int i = 0; i < kBurst; ++i) ASSERT_FALSE(ctrl->send_text("")); }},
      {"pointer moves on input", [&] {
         for (int i = 0; i < kBurst; ++i) (void)input->send_text(R"({"t":"mm","x":0.5,"y":0.5})");
       }},
      {"empty input messages", [&] { for (int i = 0; i < kBurst; ++i) (void)input->send_binary({}); }},
      {"slow ctrl messages, then key-frame requests", [&] {
         for (int i = 0; i < 3; ++i) ASSERT_FALSE(ctrl->send_text(slow));
         // Some may be lost on the loopback socket; most arrive.
         for (int i = 0; i < kBurst; ++i) (void)h.viewer.pc()->write_rtcp(pli_packet(*ssrc));
       }},
  };
  for (const auto& burst : bursts) {
    SCOPED_TRACE(burst.name);
    burst.send();
    const std::string ts = "after " + burst.name;
    ASSERT_TRUE(h.viewer.send(*ctrl, Json{{"t", "ping"}, {"ts", ts}}));
    std::optional<Json> pong;
    for (int i = 0; i < 4 && !(pong && (*pong)["ts"] == ts); ++i) pong = h.viewer.next_message(*ctrl, "pong", 30s);
    ASSERT_TRUE(pong && (*pong)["ts"] == ts);
  }
  EXPECT_EQ(h.log.end_count(), 0u);
  ASSERT_TRUE(h.inbox_.send(Json::parse(R"({"kind":"hangup","reason":"user"})")));
  ASSERT_TRUE(h.wait_done());
}

TEST(HostSession, InboxKindsAndEarlyCandidates) {
  HostHarness::Options o;
  o.real_encoder = false;
  o.answer = false;  // the test relays the answer itself, after junk and candidates
  HostHarness h(o);
  h.start();
  ASSERT_TRUE(h.log.wait([&] { return !h.log.signals.empty(); }));
  // Junk the inbox ignores: not objects, no kind, unknown kinds, a candidate that is not an object.
  for (const char* junk : {R"([])", R"({"kind":5})", R"({"x":1})", R"({"kind":"nope"})", R"({"kind":"ice","candidate":"x"})",
                           R"({"kind":"toast","msg":{}})"}) {
    ASSERT_TRUE(h.inbox_.send(Json::parse(junk)));
  }
  // 150 candidates before the answer: the first 100 are kept, the rest dropped without a word. The
  // viewer's own go first (on a busy machine it may gather after the flood, and then the session
  // has only its checks to learn the viewer's address from), so the first 100 hold them.
  ASSERT_TRUE(h.viewer.events.wait([&] { return h.viewer.candidates_sent > 0; }));
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(h.inbox_.send(Json{{"kind", "ice"}, {"candidate", {{"candidate", "candidate:bogus " + std::to_string(i)}}}}));
  }
  // Now the viewer answers; the session still connects through its own relayed candidates.
  ASSERT_TRUE(h.viewer.pc()->local_description().has_value() ||
              h.log.wait([&] { return h.viewer.pc()->local_description().has_value(); }));
  auto answer = h.viewer.pc()->local_description();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(h.inbox_.send(Json{{"kind", "answer"}, {"sdp", {{"type", "answer"}, {"sdp", answer->sdp}}}}));
  // A second answer is ignored.
  ASSERT_TRUE(h.inbox_.send(Json{{"kind", "answer"}, {"sdp", "v=0 junk"}}));
  ASSERT_TRUE(connected(h));
  ASSERT_TRUE(h.inbox_.send(Json::parse(R"({"kind":"bye","reason":"crafted"})")));
  ASSERT_TRUE(h.wait_done());
  // A crafted "bye" ends the session with a report, like a hangup.
  EXPECT_EQ(h.log.ends_copy(), std::vector<std::string>{"crafted"});
}

TEST(HostSession, TheEndedSessionLeavesOneCountOnlyLineInTheInputLog) {
  HostHarness::Options o;
  o.real_encoder = false;
  HostHarness h(o);
  auto dir = std::filesystem::temp_directory_path() / ("molvex-input-log-session-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  h.config.input_log_dir = dir;
  h.start();
  ASSERT_TRUE(connected(h));
  auto ctrl = h.viewer.channel("ctrl");
  ASSERT_TRUE(ctrl && h.viewer.next_message(*ctrl, "displays"));
  for (const char* m : {R"({"t":"kd","code":"KeyS"})", R"({"t":"ku","code":"KeyS"})", R"({"t":"md","b":0})",
                        R"({"t":"mu","b":0})", R"({"t":"mm","x":0.5,"y":0.5})"}) {
    ASSERT_TRUE(h.viewer.send(*ctrl, Json::parse(m)));
  }
  // Ctrl is ordered and the session handles one event at a time: the pong means all five were taken.
  ASSERT_TRUE(h.viewer.send(*ctrl, Json::parse(R"({"t":"ping","ts":"after-input"})")));
  ASSERT_TRUE(h.viewer.next_message(*ctrl, "pong"));
  ASSERT_TRUE(h.inbox_.send(Json::parse(R"({"kind":"hangup","reason":"user"})")));
  ASSERT_TRUE(h.wait_done());
  std::ifstream in(dir / "input.log");
  std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(text.find("会话 " + h.config.conn_id + " 控制端 123456789（linux）"), std::string::npos) << text;
  EXPECT_NE(text.find("鼠标移动 1 次，点击 1 次，滚轮 0 次，按键 1 次，组合键 0 次\n"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(text.find("KeyS"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(HostSession, AnAnswerThatDoesNotParseEndsAsABadDescription) {
  HostHarness::Options o;
  o.real_encoder = false;
  HostHarness h(o);
  h.viewer.answer_transit = [](Json& answer) { answer["sdp"] = "this is not a description"; };
  h.start();
  ASSERT_TRUE(h.log.wait([&] { return !h.log.ends.empty(); }));
  ASSERT_TRUE(h.wait_done());
  EXPECT_EQ(h.log.ends_copy(), std::vector<std::string>{"bad-description"});
}

}  // namespace
}  // namespace molvex_host::testing
