#include "viewer/session/session_start.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "core/base/clock.hpp"
#include "core/base/log.hpp"
#include "core/runtime.hpp"
#include "tests/viewer/session/offerer.hpp"
#include "viewer/session/native_host.hpp"
#include "viewer/session/native_stats.hpp"
#include "viewer/testing/fake_renderer.hpp"
#include "viewer/video_shared.hpp"

namespace molvex_viewer {
namespace {

using namespace std::chrono_literals;
using testing::Offerer;

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct PageLog {
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
  // Texts of "file" messages are numbered ("<n> xxx..."): their numbers and sizes are kept instead.
  std::vector<long> file_numbers;
  std::size_t file_bytes = 0;
  // A stalled page runs nothing: what was emitted stays unconfirmed until resume().
  bool stalled = false;
  std::vector<std::function<void()>> unconfirmed;

  void add(const std::string& e, const Json& d) {
    std::lock_guard lock(mutex);
    if (e == "native:dc-msg" && d.value("label", "") == "file" && d.contains("text")) {
      const std::string& text = d["text"].get_ref<const std::string&>();
      file_numbers.push_back(std::strtol(text.c_str(), nullptr, 10));
      file_bytes += text.size();
      return;
    }
    events.emplace_back(e, d);
  }
  void after_emitted(std::function<void()> done) {
    {
      std::lock_guard lock(mutex);
      if (stalled) {
        unconfirmed.push_back(std::move(done));
        return;
      }
    }
    done();
  }
  void resume() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mutex);
      stalled = false;
      run.swap(unconfirmed);
    }
    for (auto& done : run) done();
  }
  std::size_t texts_on(const std::string& label, const std::string& text) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](auto& p) {
      return p.first == "native:dc-msg" && p.second.value("label", "") == label && p.second.value("text", "") == text;
    }));
  }
  std::size_t count(const std::string& e) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](auto& p) { return p.first == e; }));
  }
};

std::size_t count_named(const Json& queued, const std::string& name) {
  std::size_t n = 0;
  for (const auto& e : queued)
    if (e["e"] == name) ++n;
  return n;
}

class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The session's log lines help when a case fails; MOLVEX_TEST_LOG=debug shows the layer's too.
    molvex_core::log::LoggerConfig config;
    config.to_stderr = true;
    config.directives = molvex_core::log::default_directives();
    if (const char* v = std::getenv("MOLVEX_TEST_LOG")) molvex_core::log::apply_log_items(config, v);
    molvex_core::log::install(config);
  }
  // Most hosts here send no picture and a sanitized run on busy cores may take minutes: the
  // first-picture timeout stays out of the way unless a test sets it.
  std::shared_ptr<NativeSessionHandle> start(Offerer& host, rtc::PacketHook hook = {},
                                             std::chrono::milliseconds first_picture_timeout = 30min) {
    NativeHost native;
    native.send_signal = [&host](Json m) { host.on_viewer_signal(m); };
    native.emit = [this](const std::string& e, const Json& d) { page.add(e, d); };
    native.after_emitted = [this](std::function<void()> done) { page.after_emitted(std::move(done)); };
    native.on_fatal = [this](std::string text, std::string reason) {
      std::lock_guard lock(page.mutex);
      fatal.push_back(text);
      reasons.push_back(reason);
    };
    SessionStartOptions options;
    options.local_addresses = {"127.0.0.1"};
    options.packet_hook = std::move(hook);
    options.first_picture_timeout = first_picture_timeout;
    auto r = native_session_start(runtime.executor(), "conn-1", host.offer_sdp, Json::array(),
                                  std::make_unique<molvex_viewer::testing::FakeRenderer>(drawn), native, options);
    if (auto* e = std::get_if<StartError>(&r)) {
      ADD_FAILURE() << e->text;
      return nullptr;
    }
    auto handle = std::get<std::shared_ptr<NativeSessionHandle>>(r);
    host.attach_viewer(handle);
    sessions.push_back(handle->state());
    return handle;
  }

  // Every session has ended (its loop let go of the state) before the runtime goes away.
  void TearDown() override {
    for (auto& weak : sessions) EXPECT_TRUE(wait_until([&] { return weak.expired(); }, 10s));
  }

  molvex_core::Runtime runtime{4};
  std::vector<std::weak_ptr<NativeSessionState>> sessions;
  PageLog page;
  std::vector<std::string> fatal;
  std::vector<std::string> reasons;  // what the user reads, one per fatal
  std::shared_ptr<molvex_viewer::testing::FakeRendererLog> drawn = std::make_shared<molvex_viewer::testing::FakeRendererLog>();
};

TEST_F(SessionTest, AnswersPlaysAndDeliversHeldPageEventsThenEndsAfterItsThreads) {
  Offerer host;
  auto handle = start(host);
  ASSERT_TRUE(handle);
  std::weak_ptr<NativeSessionState> weak = handle->state();
  auto state = handle->state();
  EXPECT_EQ(state->codec, VideoCodec::h264);
  ASSERT_TRUE(host.wait_state(rtc::PeerConnectionState::connected));
  render_set_layout(*state->video, *make_layout(0, 0, 320, 180, 320, 180, 1, true, false));
  host.start_video(320, 180);
  ASSERT_TRUE(drawn->wait_frames(3, 15s)) << "frames drawn: " << drawn->frames_with_picture() << ", sent "
                                          << host.frames_sent.load() << ", packets in "
                                          << state->video->stats.snapshot().assembler.packets << ", ssrc "
                                          << state->video->last_ssrc.load() << ", decoded "
                                          << state->video->stats.snapshot().frames_decoded;

  // Nothing reached the page before it attached; attach hands over what was held, in order.
  EXPECT_EQ(page.count("native:dc-open"), 0u);
  Json queued = state->page.attach();
  // The channels' openings, the picture's size and the first-picture report come through the
  // session's loop, which a loaded machine may not have reached yet when the frames are drawn: then
  // they reach the page after the attach, each still once.
  {
    const std::size_t held = count_named(queued, "native:dc-open");
    EXPECT_TRUE(wait_until([&] { return held + page.count("native:dc-open") >= 3; })) << queued.dump();
    EXPECT_EQ(held + page.count("native:dc-open"), 3u) << queued.dump();
  }
  for (const char* name : {"native:video", "native:first-frame"}) {
    const std::size_t held = count_named(queued, name);
    EXPECT_TRUE(wait_until([&] { return held + page.count(name) >= 1; })) << name;
    EXPECT_EQ(held + page.count(name), 1u) << name;
  }
  EXPECT_GE(count_named(queued, "native:state"), 1u);
  for (const auto& e : queued)
    if (e["e"] == "native:video") { EXPECT_EQ(e["d"], (Json{{"width", 320}, {"height", 180}})); }
  EXPECT_EQ(state->page.attach(), Json::array()) << "a second attach gets nothing";

  // After attaching, events go straight to the page; a pong on "ctrl" sets the RTT from ping/pong.
  Json pong = Json::object();
  pong["t"] = "pong";
  pong["ts"] = molvex_core::now_unix_ms() - 3;
  ASSERT_FALSE(host.channels[0]->send_text(pong.dump()).has_value());
  ASSERT_TRUE(wait_until([&] { return page.count("native:dc-msg") >= 1; }));
  ASSERT_TRUE(wait_until([&] { return state->rtt_source.load() == static_cast<std::uint32_t>(RttSource::ctrl); }))
      << "rtt source " << state->rtt_source.load();
  EXPECT_GE(state->rtt_ms.load(), 1u);

  Json stats = native_stats_list(*state);
  const Json* video = nullptr;
  for (const auto& e : stats)
    if (e["type"] == "inbound-rtp") video = &e;
  ASSERT_TRUE(video);
  EXPECT_GT((*video)["framesDecoded"].get<int>(), 0);
  EXPECT_EQ((*video)["molvexNative"]["rttSource"], "ctrl");
  EXPECT_EQ((*video)["molvexNative"]["codec"], "H264");

  // Releasing the last handle ends the session; its state goes once the threads are joined.
  host.detach_viewer();
  state.reset();
  handle.reset();
  EXPECT_TRUE(wait_until([&] { return weak.expired(); }, 10s));
  EXPECT_TRUE(fatal.empty());
}

// Waits until the sender's buffered amount stops changing: the pipe between the two has settled.
std::size_t settled_buffered(rtc::DataChannel& channel) {
  std::size_t last = SIZE_MAX;
  for (int i = 0; i < 100; ++i) {
    const std::size_t now = channel.buffered_amount();
    if (now == last) return now;
    last = now;
    std::this_thread::sleep_for(300ms);
  }
  return last;
}

// Each message the host sends reaches the session by a posted completion, never inside the
// previous one: a burst of many small messages is a long queue, not a deep stack.
TEST_F(SessionTest, BurstsOfSmallMessagesFromTheHostLeaveTheSessionServing) {
  Offerer host;
  auto handle = start(host);
  ASSERT_TRUE(handle);
  auto state = handle->state();
  ASSERT_TRUE(host.wait_state(rtc::PeerConnectionState::connected));
  auto& ctrl = *host.channels[0];
  auto& input = *host.channels[2];
  ASSERT_TRUE(wait_until([&] { return ctrl.state() == rtc::DataChannelState::open &&
                                      input.state() == rtc::DataChannelState::open; }));
  // Deep enough to overflow the stack if completions nested (they did at a few thousand), small
  // enough to pass through the sanitized page path in time on two busy cores.
  constexpr int kBurst = 10000;

  // Before the page attaches: far more than the page queue holds, and none is dropped.
  for (int i = 0; i < kBurst; ++i) ASSERT_FALSE(ctrl.send_text("x"));
  ASSERT_FALSE(ctrl.send_text("before attach"));
  settled_buffered(ctrl);
  std::size_t held_x = 0, held_marker = 0;
  for (const auto& e : state->page.attach()) {
    if (e["e"] != "native:dc-msg" || e["d"].value("label", "") != "ctrl") continue;
    held_x += e["d"].value("text", "") == "x";
    held_marker += e["d"].value("text", "") == "before attach";
  }
  ASSERT_TRUE(wait_until([&] { return held_marker + page.texts_on("ctrl", "before attach") == 1; }, 180s));
  EXPECT_EQ(held_x + page.texts_on("ctrl", "x"), static_cast<std::size_t>(kBurst));

  struct Burst {
    std::string name;
    std::function<void()> send;
  };
  const std::vector<Burst> bursts = {
      {"one-byte ctrl messages", [&] { for (int i = 0; i < kBurst; ++i) ASSERT_FALSE(ctrl.send_text("x")); }},
      {"empty ctrl messages", [&] { for (int i = 0; i < kBurst; ++i) ASSERT_FALSE(ctrl.send_binary({})); }},
      {"small input messages", [&] { for (int i = 0; i < kBurst; ++i) (void)input.send_text(R"({"t":"mm"})"); }},
  };
  for (const auto& burst : bursts) {
    SCOPED_TRACE(burst.name);
    burst.send();
    const std::string marker = "after " + burst.name;
    ASSERT_FALSE(ctrl.send_text(marker));
    ASSERT_TRUE(wait_until([&] { return page.texts_on("ctrl", marker) == 1; }, 180s));
  }
  host.detach_viewer();
  EXPECT_TRUE(fatal.empty());
}

// A page slower than the link holds the host back through SCTP: the viewer stops reading a channel
// while its messages not yet run by the page exceed a cap, before and after the page attaches, and
// every message still arrives in order once the page catches up.
TEST_F(SessionTest, AFloodFromTheHostWaitsForThePageAndNothingIsLost) {
  Offerer host;
  auto handle = start(host);
  ASSERT_TRUE(handle);
  auto state = handle->state();
  ASSERT_TRUE(host.wait_state(rtc::PeerConnectionState::connected));
  auto& file = *host.channels[1];
  ASSERT_TRUE(wait_until([&] { return file.state() == rtc::DataChannelState::open; }));
  constexpr std::size_t kMessage = 16 * 1024;
  constexpr long kCount = 960;  // 15 MiB, under the sender's own 16 MiB limit
  constexpr std::size_t kBound = 3u << 20;
  for (long i = 0; i < kCount; ++i) {
    std::string text = std::to_string(i) + " ";
    text.resize(kMessage, 'x');
    ASSERT_FALSE(file.send_text(text)) << i;
  }

  // The page has not attached: the viewer holds a bounded part, the rest waits at the host.
  const std::size_t buffered_before_attach = settled_buffered(file);
  RecordProperty("host_buffered_before_attach", std::to_string(buffered_before_attach));
  EXPECT_GE(buffered_before_attach, 4u << 20) << "the viewer took the flood without holding the host back";
  {
    std::lock_guard lock(page.mutex);
    page.stalled = true;
  }
  Json held = state->page.attach();
  std::size_t held_bytes = 0;
  long expected = 0;
  for (const auto& e : held) {
    if (e["e"] != "native:dc-msg" || e["d"].value("label", "") != "file") continue;
    const std::string& text = e["d"]["text"].get_ref<const std::string&>();
    EXPECT_EQ(std::strtol(text.c_str(), nullptr, 10), expected++);
    held_bytes += text.size();
  }
  RecordProperty("held_bytes", std::to_string(held_bytes));
  EXPECT_LE(held_bytes, kBound);
  EXPECT_GT(held_bytes, 0u);

  // Attached but not running what it is given: what went out unconfirmed is bounded the same way.
  const std::size_t buffered = settled_buffered(file);
  RecordProperty("host_buffered_attached", std::to_string(buffered));
  {
    std::lock_guard lock(page.mutex);
    RecordProperty("unconfirmed_bytes", std::to_string(page.file_bytes));
    EXPECT_LE(page.file_bytes, kBound);
    EXPECT_LT(expected + static_cast<long>(page.file_numbers.size()), kCount);
  }
  EXPECT_GE(buffered, 1u << 20);

  // The page catches up: everything arrives, in order, once.
  page.resume();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(page.mutex);
    return expected + static_cast<long>(page.file_numbers.size()) >= kCount;
  }, 60s));
  std::lock_guard lock(page.mutex);
  ASSERT_EQ(expected + static_cast<long>(page.file_numbers.size()), kCount);
  for (std::size_t i = 0; i < page.file_numbers.size(); ++i) ASSERT_EQ(page.file_numbers[i], expected + long(i));
  EXPECT_EQ(file.buffered_amount(), 0u);
  host.detach_viewer();
  EXPECT_TRUE(fatal.empty());
}

// A host that opens channels besides "ctrl", "file" and "input", or one of those again, has them
// closed unread: the session keeps three channels, the page hears of three, nothing the host sent
// on the others is held anywhere, and the first "ctrl" keeps working.
TEST_F(SessionTest, ChannelsBeyondCtrlFileAndInputAreClosedUnread) {
  Offerer host;
  auto handle = start(host);
  ASSERT_TRUE(handle);
  auto state = handle->state();
  ASSERT_TRUE(host.wait_state(rtc::PeerConnectionState::connected));
  auto table_size = [&] {
    std::shared_lock lock(state->channels_mutex);
    return state->channels.size();
  };
  ASSERT_TRUE(wait_until([&] { return table_size() == 3; }));

  constexpr std::size_t kExtra = 500;
  std::vector<std::shared_ptr<rtc::DataChannel>> extra;
  for (std::size_t i = 0; i < kExtra; ++i) {
    const std::string label = i == 0 ? "ctrl" : i == 1 ? "file" : "extra-" + std::to_string(i);
    auto made = host.pc->create_data_channel(label, {});
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<rtc::DataChannel>>(made)) << i;
    extra.push_back(std::get<std::shared_ptr<rtc::DataChannel>>(made));
  }
  auto all_in = [&](auto pred) { return std::all_of(extra.begin(), extra.end(), [&](auto& c) { return pred(c->state()); }); };
  ASSERT_TRUE(wait_until([&] { return all_in([](auto s) { return s != rtc::DataChannelState::connecting; }); }));
  const std::string payload(16 * 1024, 'x');
  for (auto& c : extra) (void)c->send_text(payload);  // refused once the viewer has closed it
  ASSERT_TRUE(wait_until([&] { return all_in([](auto s) { return s == rtc::DataChannelState::closed; }); }, 60s))
      << "channels the viewer still has: " << table_size();
  EXPECT_EQ(table_size(), 3u);

  ASSERT_FALSE(host.channels[0]->send_text("ctrl still works"));
  std::size_t held_marker = 0;
  Json held = state->page.attach();
  EXPECT_EQ(count_named(held, "native:dc-open"), 3u) << held.dump().substr(0, 2000);
  for (const auto& e : held) {
    if (e["e"] != "native:dc-msg") continue;
    EXPECT_EQ(e["d"]["label"], "ctrl");
    held_marker += e["d"].value("text", "") == "ctrl still works";
  }
  ASSERT_TRUE(wait_until([&] { return held_marker + page.texts_on("ctrl", "ctrl still works") == 1; }));
  EXPECT_EQ(page.count("native:dc-open"), 0u);
  EXPECT_EQ(page.count("native:dc-msg"), 1u - held_marker);
  host.detach_viewer();
  EXPECT_TRUE(fatal.empty());
}

// Connected, but the host never sends a picture: the session ends by itself with a reason.
TEST_F(SessionTest, ConnectedWithoutAPictureEndsAfterTheFirstPictureTimeout) {
  Offerer host;
  auto handle = start(host, {}, 1s);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(host.wait_state(rtc::PeerConnectionState::connected));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(page.mutex);
    return !fatal.empty();
  }, 20s));
  {
    std::lock_guard lock(page.mutex);
    EXPECT_EQ(fatal, std::vector<std::string>{"连接后 1 秒没有收到画面"});
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(native_end_text(reasons[0]), "连接后 1 秒仍没有收到对方的画面，连接已结束，请点击「重新连接」");
  }
  host.detach_viewer();
}

// Pictures decoded but not yet shown (on a loaded machine the page's messages, its box among
// them, may come many seconds late) keep the session: it waits for the page. A page that never
// attaches ends it after twice the time, saying so. The limit leaves a loaded machine time to
// decode the first picture (on a busy two-core machine that alone took over a second).
TEST_F(SessionTest, DecodedPicturesKeepTheSessionWhileThePageIsLate) {
  constexpr auto kLimit = 4s;
  auto decoding = [](NativeSessionState& state) {
    return wait_until([&] { return state.video->stats.snapshot().frames_decoded > 0; }, 30s);
  };
  {
    SCOPED_TRACE("the page attached, its box not yet laid out");
    Offerer host;
    auto handle = start(host, {}, kLimit);
    ASSERT_TRUE(handle);
    auto state = handle->state();
    (void)state->page.attach();
    ASSERT_TRUE(host.wait_state(rtc::PeerConnectionState::connected));
    const auto connected = std::chrono::steady_clock::now();
    host.start_video(640, 360);
    ASSERT_TRUE(decoding(*state));
    // Well past twice the limit since the connection: nothing may end it meanwhile.
    std::this_thread::sleep_until(connected + 2 * kLimit + 1s);
    {
      std::lock_guard lock(page.mutex);
      EXPECT_TRUE(fatal.empty()) << fatal.front();
    }
    render_set_layout(*state->video, *make_layout(0, 0, 640, 360, 640, 360, 1, true, false));
    ASSERT_TRUE(drawn->wait_frames(1, 30s));
    EXPECT_TRUE(wait_until([&] { return page.count("native:first-frame") == 1; }));
    host.stop_video();
    host.detach_viewer();
  }
  {
    SCOPED_TRACE("the page never attaches");
    {
      std::lock_guard lock(page.mutex);
      fatal.clear();
    }
    Offerer host;
    auto handle = start(host, {}, kLimit);
    ASSERT_TRUE(handle);
    auto state = handle->state();
    ASSERT_TRUE(host.wait_state(rtc::PeerConnectionState::connected));
    host.start_video(640, 360);
    ASSERT_TRUE(decoding(*state));
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lock(page.mutex);
      return !fatal.empty();
    }, 20s));
    host.stop_video();
    std::lock_guard lock(page.mutex);
    EXPECT_EQ(fatal, std::vector<std::string>{"页面未就绪"});
    host.detach_viewer();
  }
}

TEST_F(SessionTest, RecoversFromTenPercentLossWithNackAndFlexfec) {
  Offerer host(/*flexfec=*/true);
  std::atomic<std::uint32_t> n{0};
  // Drop every tenth RTP packet the viewer receives (first byte 0x80..0xBF, not RTCP 200..206).
  auto hook = [&n](rtc::PacketDirection dir, std::span<const std::uint8_t> p) {
    rtc::PacketVerdict v;
    if (dir == rtc::PacketDirection::receive && p.size() > 12 && (p[0] & 0xC0) == 0x80 && !(p[1] >= 200 && p[1] <= 206))
      v.drop = n.fetch_add(1) % 10 == 9;
    return v;
  };
  auto handle = start(host, hook);
  ASSERT_TRUE(handle);
  auto state = handle->state();
  EXPECT_TRUE(state->flexfec);
  ASSERT_TRUE(host.wait_state(rtc::PeerConnectionState::connected));
  render_set_layout(*state->video, *make_layout(0, 0, 640, 360, 640, 360, 1, true, false));
  host.start_video(640, 360);
  ASSERT_TRUE(drawn->wait_frames(45, 30s)) << "frames drawn: " << drawn->frames_with_picture();
  host.stop_video();
  auto snapshot = state->video->stats.snapshot();
  EXPECT_GT(snapshot.frames_decoded, 40u);
  Json stats = native_stats_list(*state);
  for (const auto& e : stats)
    if (e["type"] == "inbound-rtp") { EXPECT_EQ(e["molvexNative"]["flexfec"], true); }
  host.detach_viewer();
}

TEST_F(SessionTest, AFingerprintOutsideTheMacRefusesTheStart) {
  Offerer host;
  // The line scan the MAC covers is case-sensitive; the parser that DTLS reads is not.
  std::string offer = host.offer_sdp;
  const auto m = offer.find("m=video");
  ASSERT_NE(m, std::string::npos);
  offer.insert(m, "a=FINGERPRINT:sha-256 AA:BB:CC:DD\r\n");
  NativeHost native;
  native.send_signal = [&](Json) { ADD_FAILURE() << "nothing may be sent"; };
  auto r = native_session_start(runtime.executor(), "conn-2", offer, Json::array(),
                                std::make_unique<molvex_viewer::testing::FakeRenderer>(drawn), native, {{"127.0.0.1"}, {}});
  ASSERT_TRUE(std::holds_alternative<StartError>(r));
  EXPECT_EQ(std::get<StartError>(r).text, "offer 里有未经 fmac 认证的 DTLS 指纹");
  EXPECT_EQ(std::get<StartError>(r).kind, StartError::Kind::insecure);
}

// An offer the relay padded until the parser refuses it: the page gets one reason it can explain,
// the host hears the same, and the parser's own words stay in the log.
TEST_F(SessionTest, ARefusedOfferEndsWithAReasonThePageExplains) {
  Offerer host;
  NativeHost native;
  native.send_signal = [&](Json) { ADD_FAILURE() << "nothing may be sent"; };
  auto r = native_session_start(runtime.executor(), "conn-4", host.offer_sdp + "padding that is no SDP line\r\n",
                                Json::array(), std::make_unique<molvex_viewer::testing::FakeRenderer>(drawn), native,
                                {{"127.0.0.1"}, {}});
  ASSERT_TRUE(std::holds_alternative<StartError>(r));
  EXPECT_EQ(std::get<StartError>(r).kind, StartError::Kind::bad_description) << std::get<StartError>(r).text;

  struct Case {
    StartError error;
    std::string bye, page;
  };
  const Case cases[] = {
      {StartError("offer 无效：line 12: unknown type", StartError::Kind::bad_description), "bad-description", "bad-description"},
      {StartError("offer 里有未经 fmac 认证的 DTLS 指纹", StartError::Kind::insecure), "insecure", "insecure"},
      {StartError("插入画面视图超时"), "viewer-error", "本机无法播放远程画面（插入画面视图超时），本机的网页视图不支持兼容播放，连接已结束"},
  };
  for (const auto& c : cases) {
    const StartEnd end = native_start_end(c.error);
    EXPECT_EQ(end.bye, c.bye) << c.error.text;
    EXPECT_EQ(end.page_reason, c.page) << c.error.text;
  }
}

TEST_F(SessionTest, AForgedFingerprintFailsTheConnectionBeforeAnyChannelOpens) {
  Offerer host;
  // The relay rewrote the fingerprint (and the MAC along with it): DTLS sees another certificate.
  std::string forged = host.offer_sdp;
  const std::string key = "a=fingerprint:sha-256 ";
  const auto f = forged.find(key);
  ASSERT_NE(f, std::string::npos);
  const std::string real = forged.substr(f + key.size(), forged.find('\r', f) - f - key.size());
  std::string fake = real;
  fake[0] = fake[0] == 'A' ? 'B' : 'A';
  for (auto at = forged.find(real); at != std::string::npos; at = forged.find(real, at + 1)) forged.replace(at, real.size(), fake);
  Offerer* hp = &host;
  NativeHost native;
  native.send_signal = [hp](Json m) { hp->on_viewer_signal(m); };
  native.emit = [this](const std::string& e, const Json& d) { page.add(e, d); };
  SessionStartOptions options;
  options.local_addresses = {"127.0.0.1"};
  auto r = native_session_start(runtime.executor(), "conn-3", forged, Json::array(),
                                std::make_unique<molvex_viewer::testing::FakeRenderer>(drawn), native, options);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<NativeSessionHandle>>(r));
  auto handle = std::get<std::shared_ptr<NativeSessionHandle>>(r);
  host.attach_viewer(handle);
  sessions.push_back(handle->state());
  handle->state()->page.attach();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(page.mutex);
    for (auto& [e, d] : page.events)
      if (e == "native:state" && d["connectionState"] == "failed") return true;
    return false;
  }, 40s));
  EXPECT_EQ(page.count("native:dc-open"), 0u);
  EXPECT_FALSE(host.wait_state(rtc::PeerConnectionState::connected, 0ms));
  host.detach_viewer();
}

}  // namespace
}  // namespace molvex_viewer
