// Our X11 capture of the test's Xvfb screen, split into two virtual monitors (xrandr --setmonitor),
// played in headless Chromium over the network namespaces: the picture Chromium decodes has the
// first monitor's size, a "switch-display" to the second changes it to that one's, and back.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/host/interop/chromium_host_rig.hpp"

namespace molvex_host::testing {
namespace {

using namespace std::chrono_literals;

// Chromium's inbound video statistics, read every half second until `done` holds (bounded).
nlohmann::json until(ChromiumHostRig& rig, const std::function<bool(const nlohmann::json&)>& done,
                     std::chrono::seconds limit = 30s) {
  nlohmann::json inbound;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto read = rig.inbound()) inbound = *read;
    if (inbound.is_object() && done(inbound)) break;
    std::this_thread::sleep_for(500ms);
  }
  return inbound;
}

auto decodes(int w, int h, int after) {
  return [=](const nlohmann::json& s) {
    return s.value("frameWidth", 0) == w && s.value("frameHeight", 0) == h && s.value("framesDecoded", 0) > after;
  };
}

TEST(HostChromiumX11, ASecondVirtualMonitorChangesThePictureSizeChromiumDecodes) {
  if (std::getenv("MOLVEX_TEST_NETNS_B") == nullptr) GTEST_SKIP() << "run under interop/with-namespaces";
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test's Xvfb (tests/tools/with-xvfb)";
  ASSERT_EQ(std::system("xrandr --setmonitor mx-left 1280/338x720/190+0+0 none >/dev/null 2>&1"), 0);
  ASSERT_EQ(std::system("xrandr --setmonitor mx-right 640/169x360/95+1280+0 none >/dev/null 2>&1"), 0);
  ChromiumHostRig rig(std::vector<ChromiumScreen>{});
  ASSERT_TRUE(rig.ready()) << rig.chromium().last_error();
  rig.config.quality = "balanced";
  rig.start();
  auto failure = rig.wait_connected(60s);
  ASSERT_FALSE(failure) << *failure;

  // The list the session sent when ctrl opened. None is primary under Xvfb: the first is captured.
  nlohmann::json displays;
  for (int i = 0; i < 200 && !displays.is_object(); ++i) {  // 10 s at most
    if (i > 0) std::this_thread::sleep_for(50ms);
    auto text = rig.chromium().command({{"cmd", "last_text"}, {"label", "ctrl"}, {"expect", R"("t":"displays")"}});
    if (text && text->is_string() && !text->get<std::string>().empty()) {
      displays = nlohmann::json::parse(text->get<std::string>(), nullptr, false);
    }
  }
  ASSERT_TRUE(displays.is_object());
  std::string left, right;
  for (const auto& d : displays["list"]) {
    if (d["width"] == 1280 && d["height"] == 720) left = d["id"];
    if (d["width"] == 640 && d["height"] == 360) right = d["id"];
  }
  ASSERT_FALSE(left.empty()) << displays.dump();
  ASSERT_FALSE(right.empty()) << displays.dump();
  EXPECT_EQ(displays["current"], left) << displays.dump();

  // A still screen is still sent (at least five frames a second): Chromium's count grows.
  auto inbound = until(rig, decodes(1280, 720, 5));
  ASSERT_TRUE(decodes(1280, 720, 5)(inbound)) << inbound.dump();
  for (const auto& [id, w, h] : {std::tuple{right, 640, 360}, std::tuple{left, 1280, 720}}) {
    SCOPED_TRACE(id);
    auto reply = rig.chromium().command({{"cmd", "request"},
                                         {"label", "ctrl"},
                                         {"text", Json{{"t", "switch-display"}, {"id", id}}.dump()},
                                         {"expect", R"("t":"displays")"}});
    ASSERT_TRUE(reply && reply->is_string()) << rig.chromium().last_error();
    EXPECT_EQ(nlohmann::json::parse(reply->get<std::string>(), nullptr, false).value("current", ""), id);
    const int seen = inbound.value("framesDecoded", 0);
    inbound = until(rig, decodes(w, h, seen));
    EXPECT_TRUE(decodes(w, h, seen)(inbound)) << inbound.dump();
  }
  ASSERT_TRUE(rig.send(Json{{"kind", "hangup"}, {"reason", "user"}}));
  ASSERT_TRUE(rig.wait_done(20s));
  EXPECT_EQ(rig.ends(), std::vector<std::string>{"user"});
}

}  // namespace
}  // namespace molvex_host::testing
