#include "viewer/session/native_commands.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "viewer/session/live_sessions.hpp"
#include "viewer/video_shared.hpp"

namespace molvex_viewer {
namespace {

// A session without a peer connection: enough for every command body but the sends.
struct FakeSession {
  FakeSession() {
    auto [shared, receiver] = make_video_shared();
    state = std::make_shared<NativeSessionState>("conn-f", NativeHost{});
    state->video = shared;
    handle = std::make_shared<NativeSessionHandle>(std::make_shared<SessionEvents>(), state);
  }
  std::shared_ptr<NativeSessionState> state;
  std::shared_ptr<NativeSessionHandle> handle;
};

std::string error_of(const CommandResult& r) { return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : ""; }

TEST(NativeCommands, CallerChecksComeFirst) {
  NativeManager mgr;
  EXPECT_EQ(error_of(native_attach(mgr, "main")), "禁止访问");
  EXPECT_EQ(error_of(native_attach(mgr, "viewer-x")), "原生会话不存在");
  EXPECT_EQ(error_of(native_stats(mgr, "overlay")), "禁止访问");
  EXPECT_EQ(error_of(native_lat(mgr, "viewer-x", true, std::nullopt)), "原生会话不存在");
  // The size limit is checked before the window.
  EXPECT_EQ(error_of(native_dc_send(mgr, "main", "ctrl", std::string(300000, 'a'))), "消息过大");
  EXPECT_EQ(error_of(native_dc_send(mgr, "main", "ctrl", "hi")), "禁止访问");
  EXPECT_EQ(error_of(native_close(mgr, "Main")), "禁止访问");
  EXPECT_EQ(native_close(mgr, "viewer-"), CommandResult(Json(nullptr))) << "no session: still null";
}

TEST(NativeCommands, LayoutChecksNumbersAndStoresClampedValues) {
  NativeManager mgr;
  FakeSession s;
  mgr.insert_session("viewer-1", "conn-f", s.handle);
  const Json base = Json{{"x", -20}, {"y", 0}, {"w", -5}, {"h", 100}, {"vw", 0}, {"vh", 600}, {"dpr", 0.3}};
  ASSERT_EQ(native_layout(mgr, "viewer-1", base), CommandResult(Json(nullptr)));
  {
    std::lock_guard lock(s.state->video->render.mutex);
    const Layout& l = *s.state->video->render.layout;
    EXPECT_EQ(l.x, -20.f);
    EXPECT_EQ(l.w, 0.f);
    EXPECT_EQ(l.vw, 1.f);
    EXPECT_EQ(l.dpr, 0.5f);
    EXPECT_TRUE(l.visible);
    EXPECT_FALSE(l.original);
  }
  struct Case {
    const char* name;
    Json v;
    bool ok;
  } cases[] = {
      {"missing vh", Json{{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}, {"vw", 1}}, false},
      {"a string number", Json{{"x", "0"}, {"y", 0}, {"w", 1}, {"h", 1}, {"vw", 1}, {"vh", 1}}, false},
      {"beyond the float range", Json{{"x", 1e300}, {"y", 0}, {"w", 1}, {"h", 1}, {"vw", 1}, {"vh", 1}}, false},
      {"not an object", Json::array(), false},
      {"null", Json(nullptr), false},
      {"visible as a string is visible", Json{{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}, {"vw", 1}, {"vh", 1}, {"visible", "no"}}, true},
  };
  for (const Case& c : cases) {
    auto r = native_layout(mgr, "viewer-1", c.v);
    EXPECT_EQ(error_of(r), c.ok ? "" : "布局参数无效") << c.name;
  }
  // A failed layout changed nothing: the last good one is still stored.
  std::lock_guard lock(s.state->video->render.mutex);
  EXPECT_EQ(s.state->video->render.layout->vh, 1.f);
}

TEST(NativeCommands, AttachLatBufferedAndSendErrors) {
  NativeManager mgr;
  FakeSession s;
  mgr.insert_session("viewer-1", "conn-f", s.handle);
  s.state->page.emit_or_queue("native:state", Json{{"connectionState", "new"}});
  Json first = std::get<Json>(native_attach(mgr, "viewer-1"));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["e"], "native:state");
  EXPECT_EQ(std::get<Json>(native_attach(mgr, "viewer-1")), Json::array());

  EXPECT_EQ(std::get<Json>(native_dc_buffered(mgr, "viewer-1", "nope")), 0);
  EXPECT_EQ(error_of(native_dc_send(mgr, "viewer-1", "nope", "x")), "通道 nope 不存在");
  std::vector<std::uint8_t> bytes(8);
  EXPECT_EQ(error_of(native_dc_send_bin(mgr, "viewer-1", std::span<const std::uint8_t>(bytes), std::nullopt)),
            "通道  不存在") << "no header: the empty label";
  EXPECT_EQ(error_of(native_dc_send_bin(mgr, "viewer-1", std::span<const std::uint8_t>(bytes), std::string("c\x01"))),
            "通道  不存在");
  EXPECT_EQ(error_of(native_dc_send_bin(mgr, "viewer-1", std::nullopt, std::string("file"))), "需要二进制请求体");
  std::vector<std::uint8_t> big(kMaxDcBinary + 1);
  EXPECT_EQ(error_of(native_dc_send_bin(mgr, "viewer-1", std::span<const std::uint8_t>(big), std::string("file"))),
            "一次发送的数据过大");

  // Probe arrays of every length: four set the region, any other length clears it.
  for (std::size_t n : {0u, 1u, 3u, 4u, 5u}) {
    std::vector<float> probe(n, 0.25f);
    ASSERT_EQ(native_lat(mgr, "viewer-1", std::nullopt, probe), CommandResult(Json::array()));
    std::lock_guard lock(s.state->video->probe_region_mutex);
    EXPECT_EQ(s.state->video->probe_region.has_value(), n == 4) << n;
  }
  native_lat(mgr, "viewer-1", true, std::nullopt);
  EXPECT_TRUE(s.state->video->latency_probe.load());
  // A number that is not finite as a float refuses the whole call: neither the region nor the switch
  // changes.
  ASSERT_EQ(native_lat(mgr, "viewer-1", std::nullopt, std::vector<float>{0.5f, 0.5f, 0.1f, 0.1f}),
            CommandResult(Json::array()));
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  for (const std::vector<float>& bad : {std::vector<float>{0.1f, inf, 0.2f, 0.2f}, std::vector<float>{nan},
                                        std::vector<float>{0.1f, 0.1f, 0.2f, -inf}}) {
    EXPECT_EQ(error_of(native_lat(mgr, "viewer-1", false, bad)), "布局参数无效");
    std::lock_guard lock(s.state->video->probe_region_mutex);
    ASSERT_TRUE(s.state->video->probe_region.has_value());
    EXPECT_EQ(s.state->video->probe_region->x, 0.5f);
  }
  EXPECT_TRUE(s.state->video->latency_probe.load()) << "a refused call leaves the switch on";

  // The stats list answers before any video with the stand-in entry.
  Json stats = std::get<Json>(native_stats(mgr, "viewer-1"));
  ASSERT_FALSE(stats.empty());
  EXPECT_EQ(stats.back()["id"], "IT-native");

  native_close(mgr, "viewer-1");
  EXPECT_EQ(error_of(native_attach(mgr, "viewer-1")), "原生会话不存在");
}

// The quality the page asks the host for on "ctrl" sets the frame rate the video thread decodes
// at; other messages, other channels and levels no preset has leave it.
TEST(NativeCommands, TheQualityThePageSendsSetsTheStreamRate) {
  NativeManager mgr;
  FakeSession s;
  mgr.insert_session("viewer-1", "conn-f", s.handle);
  EXPECT_EQ(s.state->video->stream_fps.load(), kMaxStreamFps) << "before the page chose";
  struct Case {
    std::string ch, text;
    std::uint32_t fps;
  };
  const Case cases[] = {
      {"ctrl", R"({"t":"quality","level":"smooth"})", 30},
      {"ctrl", R"({"t":"quality","level":"hd"})", 60},
      {"ctrl", R"({"t":"quality","level":"balanced"})", 30},
      {"ctrl", R"({"t":"quality","level":"ultra"})", 30},
      {"ctrl", R"({"t":"quality","level":60})", 30},
      {"ctrl", R"({"t":"clip","text":"\"quality\""})", 30},
      {"ctrl", R"({"t":"quality", "level":"hd")", 30},
      {"input", R"({"t":"quality","level":"hd"})", 30},
      {"ctrl", R"({"level":"hd","t":"quality"})", 60},
  };
  for (const Case& c : cases) {
    native_dc_send(mgr, "viewer-1", c.ch, c.text);  // no channel to send on: only the rate is seen
    EXPECT_EQ(s.state->video->stream_fps.load(), c.fps) << c.ch << " " << c.text;
  }
}

TEST(NativeManagerTest, CloseWithAnotherConnectionLeavesTheSession) {
  NativeManager mgr;
  FakeSession s;
  mgr.insert_session("viewer-1", "conn-f", s.handle);
  mgr.close_session("viewer-1", std::string("conn-old"));
  EXPECT_TRUE(mgr.find_session("viewer-1"));
  mgr.window_destroyed("viewer-1");
  EXPECT_FALSE(mgr.find_session("viewer-1"));
}

// The quit holds closes until its byes are out: a closed session keeps running (its handle parked)
// until the release, and closes outside a hold end the session at once.
TEST(NativeCommands, ClosesDuringAQuitHoldWaitForTheRelease) {
  NativeManager mgr;
  std::weak_ptr<NativeSessionHandle> held, plain;
  {
    FakeSession a, b;
    held = a.handle;
    plain = b.handle;
    mgr.insert_session("viewer-a", "conn-a", a.handle);
    mgr.insert_session("viewer-b", "conn-b", b.handle);
  }
  native_hold_closes();
  mgr.close_session("viewer-a", std::nullopt);
  EXPECT_FALSE(mgr.find_session("viewer-a"));
  EXPECT_FALSE(held.expired()) << "parked until the release";
  native_release_closes();
  EXPECT_TRUE(held.expired());
  mgr.close_session("viewer-b", std::string("conn-b"));
  EXPECT_TRUE(plain.expired()) << "no hold: released at once";
}

}  // namespace
}  // namespace molvex_viewer
