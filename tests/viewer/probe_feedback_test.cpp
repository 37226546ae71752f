/*
 * Tests cover three steps: reading a capture time from bright pixels in the luma plane, averaging
 * brightness over a fractional region, and turning NACK and keyframe feedback into RTCP that the
 * platform parser reads back. The Picture helper writes a stamp where read_latency_bar looks for
 * it.
 */
#include "viewer/latency_probe.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/webrtc/rtp/rtcp_packet.hpp"
#include "viewer/rtcp_feedback.hpp"

namespace molvex_viewer {
namespace {

namespace rtp = molvex_platform::webrtc::rtp;

// Holds a luma-only picture of one fill value and writes the 64-bit stamp into row 24, most
// significant bit first, setting a pixel to 200 for each 1 bit at column 24 + 16 * i. Bit 63 lands
// at column 1032, so 1033 by 25 is the smallest picture that holds every bit.
struct Picture {
  std::vector<std::uint8_t> y;
  DecodedPicture pic;
  Picture(std::uint32_t w, std::uint32_t h, std::uint64_t stamp, std::uint8_t fill = 16) : y(std::size_t(w) * h, fill) {
    for (std::uint32_t i = 0; i < 64 && 24 + 16 * i < w && h > 24; ++i) {
      if ((stamp >> (63 - i)) & 1) y[24 * w + 24 + 16 * i] = 200;
    }
    pic.width = w;
    pic.height = h;
    pic.planes[0] = {y.data(), w, w, h};
  }
};

TEST(LatencyProbe, CaptureStampWindow) {
  const std::uint64_t now = 1'760'000'000'000;
  // The window accepts stamps 1 s ahead and 59 s behind now, but not 2 s ahead or 61 s behind;
  // capture_ms holds the read stamp even when it falls outside.
  struct Case { std::int64_t offset_ms; bool valid; } cases[] = {
      {0, true}, {1000, true}, {2000, false}, {-59000, true}, {-61000, false}};
  for (const auto& c : cases) {
    const std::uint64_t stamp = now + c.offset_ms;
    Picture p(1280, 720, stamp);
    ProbeResult r = probe_picture(p.pic, std::nullopt, now);
    EXPECT_EQ(r.capture_ms, stamp) << c.offset_ms;
    EXPECT_EQ(r.capture_valid, c.valid) << c.offset_ms;
    EXPECT_FALSE(r.brightness_valid);
  }
  // The bar needs 1033 x 25 pixels: a narrower picture gives no capture time.
  Picture narrow(1032, 720, now);
  EXPECT_FALSE(read_latency_bar(narrow.pic));
  EXPECT_TRUE(read_latency_bar(Picture(1033, 25, now).pic));
}

TEST(LatencyProbe, BrightnessOverTheRegionAndNonFiniteNumbers) {
  Picture p(200, 100, 0, 90);
  ProbeResult r = probe_picture(p.pic, ProbeRegion{0.25f, 0.25f, 0.5f, 0.5f}, 0);
  EXPECT_TRUE(r.brightness_valid);
  EXPECT_EQ(r.brightness, 90);
  // A uniform fill of 90 makes every region average 90, so these regions only need to be clamped
  // somewhere inside the picture.
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  for (ProbeRegion region : {ProbeRegion{nan, nan, nan, nan}, ProbeRegion{inf, -inf, inf, inf},
                             ProbeRegion{3e38f, 3e38f, 3e38f, 3e38f}}) {
    ProbeResult q = probe_picture(p.pic, region, 0);  // clamped into the picture, never UB
    EXPECT_TRUE(q.brightness_valid);
    EXPECT_EQ(q.brightness, 90);
  }
}

TEST(RtcpFeedback, NackAndPliParseBack) {
  const std::vector<std::uint16_t> seqs{65534, 65535, 0, 5, 40};
  std::vector<std::vector<std::uint8_t>> sent;
  RtcpSink sink{[&](std::vector<std::uint8_t> b) { sent.push_back(std::move(b)); }};
  EXPECT_FALSE(send_feedback(Nack{seqs}, 1, 0, sink));  // no media SSRC yet
  ASSERT_TRUE(send_feedback(Nack{seqs}, 1, 0xABCD, sink));
  ASSERT_TRUE(send_feedback(KeyframeRequest{}, 1, 0xABCD, sink));
  // A first-frame event is not feedback, so nothing is sent and only the NACK and the PLI reach
  // the sink.
  EXPECT_FALSE(send_feedback(FirstFrame{}, 1, 0xABCD, sink));
  ASSERT_EQ(sent.size(), 2u);
  auto view = [](const std::vector<std::uint8_t>& b) {
    return rtp::ByteView(reinterpret_cast<const std::byte*>(b.data()), b.size());
  };
  auto nack = rtp::parse_rtcp(view(sent[0]));
  ASSERT_TRUE(nack && nack->size() == 1);
  const auto& n = std::get<rtp::GenericNack>((*nack)[0]);
  EXPECT_EQ(n.media_ssrc, 0xABCDu);
  // The list crosses the 16-bit wrap from 65534 to 0; sorting both sides checks only which numbers
  // arrive, not their order in the packet.
  std::vector<std::uint16_t> got = n.lost;
  std::sort(got.begin(), got.end());
  std::vector<std::uint16_t> want = seqs;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  auto pli = rtp::parse_rtcp(view(sent[1]));
  ASSERT_TRUE(pli && pli->size() == 1);
  EXPECT_EQ(std::get<rtp::Pli>((*pli)[0]).media_ssrc, 0xABCDu);
}

}  // namespace
}  // namespace molvex_viewer
