/*
 * Tests check that each DTLS fingerprint attribute in an SDP description, at session or media
 * level, appears in a comma-separated covered list. The attribute name is matched without regard
 * to case and with white space trimmed. The sdp helper builds a minimal description with one
 * data-channel media section around the given attribute lines. A table pairs each description with
 * a covered list and the expected optional error, where nothing means every fingerprint found is
 * covered.
 */
#include "signal/rtc/fingerprint_coverage.hpp"

#include <gtest/gtest.h>

namespace rtc = molvex_signal::rtc;
using molvex_platform::webrtc::sdp::SdpType;

namespace {

constexpr const char* kA = "AA:BB:CC";
constexpr const char* kB = "DD:EE:FF";

// Session attributes go before the single m= line and media attributes after its c= line, so a
// case can place a fingerprint at either level.
std::string sdp(std::string session_attrs, std::string media_attrs) {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + session_attrs +
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n" + media_attrs;
}

// Names are trimmed of ASCII and Unicode white space (ideographic space, no-break space, line
// separator) and compared without regard to case. A byte order mark counts as part of the name,
// and an empty or invalid UTF-8 name is rejected.
TEST(FingerprintCoverage, IsFingerprintAttr) {
  EXPECT_TRUE(rtc::is_fingerprint_attr("fingerprint"));
  EXPECT_TRUE(rtc::is_fingerprint_attr("FingerPrint"));
  EXPECT_TRUE(rtc::is_fingerprint_attr(" \tfingerprint\u3000"));
  EXPECT_TRUE(rtc::is_fingerprint_attr("\u00a0fingerprint\u2028"));
  EXPECT_FALSE(rtc::is_fingerprint_attr("fingerprints"));
  EXPECT_FALSE(rtc::is_fingerprint_attr("finger print"));
  EXPECT_FALSE(rtc::is_fingerprint_attr("\ufefffingerprint"));  // BOM is not white space here
  EXPECT_FALSE(rtc::is_fingerprint_attr(""));
  EXPECT_FALSE(rtc::is_fingerprint_attr("\xe2\x80"));  // truncated UTF-8
}

TEST(FingerprintCoverage, Cases) {
  const std::string covered = std::string("sha-256 ") + kA;
  // This is the exact error expected for an offer with any unlisted fingerprint; the answer with
  // no fingerprint at all expects a different message.
  const std::string uncovered_offer = "offer 里有未经 fmac 认证的 DTLS 指纹";
  struct Case {
    const char* why;
    SdpType type;
    std::string text;
    std::string covered;
    std::optional<std::string> error;
  };
  // Lower-case hex matches an upper-case list entry, and trailing blanks and empty list entries
  // are ignored. A flag attribute with no value, a value with two spaces, or a trailing word
  // counts as a fingerprint that matches no entry.
  const Case cases[] = {
      {"media-level fingerprint covered", SdpType::offer, sdp("", "a=fingerprint:sha-256 AA:BB:CC\r\n"), covered, {}},
      {"lower-case value against the same text's list", SdpType::answer,
       sdp("", "a=fingerprint:sha-256 aa:bb:cc\r\n"), "sha-256 AA:BB:CC", {}},
      {"session level and media level, both covered", SdpType::offer,
       sdp("a=fingerprint:sha-256 DD:EE:FF\r\n", "a=fingerprint:sha-256 AA:BB:CC\r\n"),
       std::string("sha-256 ") + kA + ",sha-256 " + kB, {}},
      {"trailing blanks on the line", SdpType::offer, sdp("", "a=fingerprint:sha-256 AA:BB:CC \t\r\n"), covered, {}},
      {"media fingerprint not in the list", SdpType::offer,
       sdp("a=fingerprint:sha-256 AA:BB:CC\r\n", "a=fingerprint:sha-256 DD:EE:FF\r\n"), covered, uncovered_offer},
      {"session-level fingerprint not in the list while the media one is", SdpType::offer,
       sdp("a=fingerprint:sha-256 DD:EE:FF\r\n", "a=fingerprint:sha-256 AA:BB:CC\r\n"), covered, uncovered_offer},
      {"key in another case still checked", SdpType::offer, sdp("", "a=FINGERPRINT:sha-256 DD:EE:FF\r\n"), covered,
       uncovered_offer},
      {"key with blanks still checked", SdpType::offer, sdp("", "a= fingerprint :sha-256 DD:EE:FF\r\n"), covered,
       uncovered_offer},
      {"different spelling (two blanks) is not the covered entry", SdpType::offer,
       sdp("", "a=fingerprint:sha-256  AA:BB:CC\r\n"), covered, uncovered_offer},
      {"a second word after the value", SdpType::offer, sdp("", "a=fingerprint:sha-256 AA:BB:CC x\r\n"), covered,
       uncovered_offer},
      {"flag attribute named fingerprint", SdpType::offer, sdp("", "a=fingerprint\r\n"), covered, uncovered_offer},
      {"no fingerprint at all", SdpType::answer, sdp("", "a=setup:active\r\n"), "", "answer 里没有 DTLS 指纹"},
      {"empty list entries ignored", SdpType::offer, sdp("", "a=fingerprint:sha-256 AA:BB:CC\r\n"),
       ",," + covered + ",", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rtc::verify_sdp_fingerprints_covered(c.type, c.text, c.covered), c.error) << c.why;
  }
}

// Text that is not SDP fails with a message that begins with a fixed prefix naming the type; rfind
// at position 0 serves as a prefix test.
TEST(FingerprintCoverage, UnparsableDescription) {
  auto e = rtc::verify_sdp_fingerprints_covered(SdpType::answer, "hello", "sha-256 AA");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->rfind("解析 answer 失败：", 0), 0u) << *e;
}

}  // namespace
