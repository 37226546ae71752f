// Switching displays with real X11 capture: two virtual monitors on the test's Xvfb screen
// (xrandr --setmonitor), and the picture our answering peer decodes changes size with the switch.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/host/host_fixture.hpp"

namespace molvex_host::testing {
namespace {

// Decodes the viewer's track until a picture of the wanted size comes out (bounded).
bool decodes_size(rtc::RemoteVideoTrack& track, H264Depacketizer& depacketizer, Decoder& decoder, int want_w,
                  int want_h, std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto read = track.read_rtp(50ms);
    auto* packet = std::get_if<rtc::RtpPacketIn>(&read);
    if (!packet) continue;
    auto frame = depacketizer.push(*packet);
    if (!frame) continue;
    int w = 0, h = 0;
    if (decoder.decode(frame->annexb, &w, &h) > 0 && w == want_w && h == want_h) return true;
  }
  return false;
}

TEST(HostDisplaySwitch, ASecondVirtualMonitorChangesThePictureSizeTheViewerDecodes) {
  ASSERT_EQ(std::system("xrandr --setmonitor mx-left 1280/338x720/190+0+0 none >/dev/null 2>&1"), 0);
  ASSERT_EQ(std::system("xrandr --setmonitor mx-right 640/169x360/95+1280+0 none >/dev/null 2>&1"), 0);
  HostHarness::Options o;
  o.real_capture = true;
  o.quality = "balanced";
  HostHarness h(o);
  h.start();
  ASSERT_TRUE(h.log.wait([&] { return !h.log.connected.empty(); }));
  auto ctrl = h.viewer.channel("ctrl");
  ASSERT_TRUE(ctrl);
  auto displays = h.viewer.next_message(*ctrl, "displays");
  ASSERT_TRUE(displays);
  // None is primary under Xvfb: the first listed monitor is captured.
  std::string left, right;
  for (const auto& d : (*displays)["list"]) {
    if (d["width"] == 1280 && d["height"] == 720) left = d["id"];
    if (d["width"] == 640 && d["height"] == 360) right = d["id"];
  }
  ASSERT_FALSE(left.empty()) << displays->dump();
  ASSERT_FALSE(right.empty()) << displays->dump();
  EXPECT_EQ((*displays)["current"], left) << displays->dump();

  auto track = h.viewer.track();
  ASSERT_TRUE(track);
  H264Depacketizer depacketizer;
  Decoder decoder;
  ASSERT_TRUE(decodes_size(*track, depacketizer, decoder, 1280, 720));

  ASSERT_TRUE(h.viewer.send(*ctrl, Json{{"t", "switch-display"}, {"id", right}}));
  auto switched = h.viewer.next_message(*ctrl, "displays", 20s);
  ASSERT_TRUE(switched);
  EXPECT_EQ((*switched)["current"], right);
  EXPECT_TRUE(decodes_size(*track, depacketizer, decoder, 640, 360));

  // And back, by the id as a number when it is one (the viewer may send either form).
  Json back_id = left;
  if (left.find_first_not_of("0123456789") == std::string::npos) back_id = std::stoll(left);
  ASSERT_TRUE(h.viewer.send(*ctrl, Json{{"t", "switch-display"}, {"id", back_id}}));
  switched = h.viewer.next_message(*ctrl, "displays", 20s);
  ASSERT_TRUE(switched);
  EXPECT_EQ((*switched)["current"], left);
  EXPECT_TRUE(decodes_size(*track, depacketizer, decoder, 1280, 720));

  ASSERT_TRUE(h.inbox_.send(Json::parse(R"({"kind":"hangup","reason":"user"})")));
  ASSERT_TRUE(h.wait_done());
  EXPECT_EQ(h.log.ends_copy(), std::vector<std::string>{"user"});
}

}  // namespace
}  // namespace molvex_host::testing
