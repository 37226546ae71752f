/*
 * Checks that H.264 fmtp text is read into a profile and a packetization mode, and that a wanted
 * codec is matched against a peer's offered list. Matching compares name, clock rate, profile and
 * packetization mode, while the level may differ. The second test parses the shared Chromium offer
 * and takes the codec list of its second section, the video one.
 */
#include "platform/webrtc/sdp/codec_match.hpp"

#include <gtest/gtest.h>

#include "platform/webrtc/sdp/sdp_parser.hpp"
#include "tests/platform/webrtc/sdp/chromium_fixtures.hpp"

namespace sdp = molvex_platform::webrtc::sdp;

namespace {

// Upper- and lower-case hex give the same profile. A value that is too short, is not hex, or has
// reserved constraint bits set maps to unknown rather than failing.
TEST(CodecMatch, H264ProfilesFromProfileLevelId) {
  struct Case {
    const char* fmtp;
    sdp::H264Profile profile;
  };
  const Case cases[] = {
      {"profile-level-id=42e01f", sdp::H264Profile::constrained_baseline},
      {"profile-level-id=42E01F", sdp::H264Profile::constrained_baseline},
      {"profile-level-id=4d801f", sdp::H264Profile::constrained_baseline},  // Main with constraint_set0
      {"profile-level-id=4d401f", sdp::H264Profile::main},
      {"profile-level-id=42001f", sdp::H264Profile::baseline},
      {"profile-level-id=4d001f", sdp::H264Profile::main},
      {"profile-level-id=640c1f", sdp::H264Profile::constrained_high},
      {"profile-level-id=640032", sdp::H264Profile::high},
      {"packetization-mode=1", sdp::H264Profile::baseline},  // absent: 42000a
      {"profile-level-id=42e0", sdp::H264Profile::unknown},
      {"profile-level-id=zz001f", sdp::H264Profile::unknown},
      {"profile-level-id=420f1f", sdp::H264Profile::unknown},  // reserved iop bits set
  };
  // Streaming the fmtp into the failure message names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(sdp::h264_profile(c.fmtp), c.profile) << c.fmtp;
  EXPECT_EQ(sdp::h264_packetization_mode("level-asymmetry-allowed=1; packetization-mode=1"), 1u);
  // With no packetization-mode parameter, the mode reads as 0.
  EXPECT_EQ(sdp::h264_packetization_mode("profile-level-id=42e01f"), 0u);
}

// Chromium lists H.264 under six numbers; ours (42e01f, mode 1) is only one of them, and the
// first H.264 it lists (102: Baseline 42001f) is not it.
TEST(CodecMatch, PicksOurH264AmongChromiumsPayloadTypes) {
  auto offer = std::get<sdp::SessionDescription>(sdp::parse_sdp(molvex_test::sdp_fixtures::kChromiumOffer));
  auto offered = sdp::codecs(offer.media[1]);
  // The offer lists six H.264 entries, so the match must compare profile and mode rather than take
  // the first entry named H264, which would give 102.
  auto h264 = sdp::find_matching_codec(sdp::h264_codec(), offered);
  ASSERT_TRUE(h264);
  EXPECT_EQ(h264->payload_type, 106);

  auto vp8 = sdp::find_matching_codec(sdp::vp8_codec(), offered);
  ASSERT_TRUE(vp8);
  EXPECT_EQ(vp8->payload_type, 96);

  auto fec = sdp::find_matching_codec(sdp::flexfec_codec(), offered);
  ASSERT_TRUE(fec);
  EXPECT_EQ(fec->payload_type, 115);

  // Level differences are allowed; packetization mode and profile are not.
  sdp::Codec level_51{1, "h264", 90000, 0, "profile-level-id=42e033;packetization-mode=1", {}};
  sdp::Codec mode_0{2, "H264", 90000, 0, "profile-level-id=42e01f", {}};
  sdp::Codec wrong_rate{3, "H264", 48000, 0, "profile-level-id=42e01f;packetization-mode=1", {}};
  // level_51 uses a lower-case name and ends in 33 instead of 1f, and still matches. mode_0 omits
  // packetization-mode and so reads as mode 0. wrong_rate differs only in its 48000 clock rate.
  EXPECT_TRUE(sdp::codec_matches(sdp::h264_codec(), level_51));
  EXPECT_FALSE(sdp::codec_matches(sdp::h264_codec(), mode_0));
  EXPECT_FALSE(sdp::codec_matches(sdp::h264_codec(), wrong_rate));
}

}  // namespace
