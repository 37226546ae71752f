/*
 * Tests offer parsing. analyse_offer reads an SDP offer, and choose_codec picks the first
 * decodable video payload type in the order of the m=video format list, or returns an error text.
 * analyse_offer also reports a FlexFEC format with its parameters, and flexfec_enabled_from_env
 * reads the MOLVEX_FLEXFEC switch.
 */
#include "viewer/session/offer_codec.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace molvex_viewer {
namespace {

// Puts an audio section that maps payload 111 to VP8 ahead of the video section, so a refused
// video section proves that audio lines are never taken as video.
std::string offer(const std::string& formats, const std::string& attrs) {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 VP8/90000\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF " + formats + "\r\n" + attrs;
}

TEST(OfferCodec, ChoosesTheFirstDecodablePayloadTypeInTheHostsOrder) {
  const std::string h264_1 = "a=rtpmap:102 H264/90000\r\na=fmtp:102 level-asymmetry-allowed=1; packetization-mode=1 ;profile-level-id=42e01f\r\n";
  const std::string vp8 = "a=rtpmap:96 VP8/90000\r\n";
  struct Case {
    const char* name;
    std::string sdp;
    std::optional<VideoCodec> codec;
    std::uint8_t pt;
  } cases[] = {
      {"H.264 listed first wins", offer("102 96", h264_1 + vp8), VideoCodec::h264, 102},
      {"VP8 listed first wins", offer("96 102", h264_1 + vp8), VideoCodec::vp8, 96},
      {"upper or lower case VP8", offer("97", "a=rtpmap:97 vp8/90000\r\n"), VideoCodec::vp8, 97},
      {"mode 0 and no parameters do not qualify",
       offer("100 101", "a=rtpmap:100 H264/90000\r\na=fmtp:100 packetization-mode=0\r\na=rtpmap:101 H264/90000\r\n"),
       std::nullopt, 0},
      {"the piece is compared exactly after trimming",
       offer("100", "a=rtpmap:100 H264/90000\r\na=fmtp:100 packetization-mode=10\r\n"), std::nullopt, 0},
      {"VP8 of the audio section is not video", offer("100", "a=rtpmap:100 H264/90000\r\n"), std::nullopt, 0},
      {"LF line ends", "m=video 9 RTP/SAVPF 98\na=rtpmap:98 VP8/90000\n", VideoCodec::vp8, 98},
  };
  // H.264 qualifies only with an fmtp whose packetization-mode piece, once trimmed, is exactly 1,
  // so mode 0, mode 10 and a missing fmtp are all refused. VP8 matches in either case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = choose_codec(analyse_offer(c.sdp));
    if (!c.codec) {
      ASSERT_TRUE(std::holds_alternative<std::string>(r));
      EXPECT_EQ(std::get<std::string>(r), "offer 里没有本机能解码的视频编码");
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<CodecChoice>(r));
    EXPECT_EQ(std::get<CodecChoice>(r).codec, *c.codec);
    EXPECT_EQ(std::get<CodecChoice>(r).payload_type, c.pt);
  }
  // The chosen encoding and fmtp parameters are kept as written, including the spaces around the
  // semicolons.
  auto h = std::get<CodecChoice>(choose_codec(analyse_offer(offer("102", h264_1))));
  EXPECT_EQ(h.encoding, "H264/90000");
  EXPECT_EQ(h.parameters, "level-asymmetry-allowed=1; packetization-mode=1 ;profile-level-id=42e01f");
}

TEST(OfferCodec, FindsTheFlexfecOfferAndItsSwitch) {
  auto a = analyse_offer(offer("102 118", "a=rtpmap:102 H264/90000\r\na=rtpmap:118 FlexFEC-03/90000\r\n"
                                          "a=fmtp:118 repair-window=10000000\r\n"));
  ASSERT_TRUE(a.flexfec);
  EXPECT_EQ(a.flexfec->payload_type, 118);
  EXPECT_EQ(a.flexfec->parameters, "repair-window=10000000");
  EXPECT_FALSE(analyse_offer(offer("102", "a=rtpmap:102 H264/90000\r\n")).flexfec);

  // Only a value that trims to exactly 0 turns FlexFEC off; 00, off, false and an unset variable
  // all leave it on.
  struct Env {
    const char* value;
    bool on;
  } envs[] = {{" 0 ", false}, {"0", false}, {"00", true}, {"off", true}, {"false", true}, {nullptr, true}};
  for (const Env& e : envs) {
    if (e.value) setenv("MOLVEX_FLEXFEC", e.value, 1);
    else unsetenv("MOLVEX_FLEXFEC");
    EXPECT_EQ(flexfec_enabled_from_env(), e.on) << (e.value ? e.value : "(unset)");
  }
  // Cleared afterwards so that later tests in the same process see the default.
  unsetenv("MOLVEX_FLEXFEC");
}

}  // namespace
}  // namespace molvex_viewer
