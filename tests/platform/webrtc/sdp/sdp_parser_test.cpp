/*
 * Exercises parse_sdp, which turns SDP text into session attributes and media sections, and the
 * section_reader functions. Those functions pull typed values such as codecs, extmaps, SSRCs, ICE
 * credentials, fingerprints and setup out of the raw attributes. The parser keeps attributes as
 * written and fails only on structure or size limits, returning an SdpError with text. The readers
 * instead skip values they cannot parse. write_sdp serves as the comparison tool, since equal
 * descriptions print equal text.
 */
#include "platform/webrtc/sdp/sdp_parser.hpp"

#include <gtest/gtest.h>

#include "platform/webrtc/sdp/section_reader.hpp"
#include "platform/webrtc/sdp/sdp_writer.hpp"
#include "tests/platform/webrtc/sdp/chromium_fixtures.hpp"

namespace sdp = molvex_platform::webrtc::sdp;
using namespace molvex_test::sdp_fixtures;

namespace {

// Records a failure on a parse error but returns an empty description, so the remaining checks
// still run.
sdp::SessionDescription parse_ok(std::string_view text) {
  auto r = sdp::parse_sdp(text);
  if (auto* e = std::get_if<sdp::SdpError>(&r)) ADD_FAILURE() << e->text;
  return std::holds_alternative<sdp::SessionDescription>(r) ? std::get<sdp::SessionDescription>(r)
                                                            : sdp::SessionDescription{};
}

// Descriptions are compared by their written text.
bool same(const sdp::SessionDescription& a, const sdp::SessionDescription& b) {
  return sdp::write_sdp(a) == sdp::write_sdp(b);
}

TEST(SdpParser, ReadsChromiumOfferWithCrlfAndLfAlike) {
  auto lf = parse_ok(kChromiumOffer);
  // Parsing the fixture with LF and with CRLF endings must give the same description.
  auto crlf = parse_ok(to_crlf(kChromiumOffer));
  EXPECT_TRUE(same(lf, crlf));

  EXPECT_EQ(lf.origin.session_id, "4611731400430051336");
  EXPECT_EQ(sdp::bundle_mids(lf), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_TRUE(lf.find("extmap-allow-mixed").has_value());
  // Attribute values keep the text after the colon, including its leading space.
  EXPECT_EQ(lf.find("msid-semantic"), " WMS 5a6b");
  ASSERT_EQ(lf.media.size(), 3u);
  EXPECT_EQ(lf.media[0].kind, "audio");
  EXPECT_EQ(lf.media[1].kind, "video");
  EXPECT_EQ(lf.media[2].protocol, "UDP/DTLS/SCTP");
  EXPECT_EQ(lf.media[2].formats, (std::vector<std::string>{"webrtc-datachannel"}));
  EXPECT_EQ(sdp::sctp_port(lf.media[2]), 5000);
  EXPECT_EQ(sdp::max_message_size(lf.media[2]), 262144u);

  const auto& video = lf.media[1];
  EXPECT_EQ(sdp::mid(video), "1");
  EXPECT_EQ(sdp::direction(lf, 1), sdp::Direction::sendrecv);
  auto codecs = sdp::codecs(video);
  // Every format on the video m= line has an rtpmap, so codecs returns one entry per format, in m=
  // line order.
  ASSERT_EQ(codecs.size(), video.formats.size());
  EXPECT_EQ(codecs[0].name, "VP8");
  EXPECT_EQ(codecs[0].feedback.size(), 5u);
  EXPECT_EQ(codecs[1].name, "rtx");
  // The rtx entry's apt=96 ties it to VP8's payload type.
  EXPECT_EQ(codecs[1].fmtp, "apt=96");
  EXPECT_EQ(codecs[2].payload_type, 102);
  EXPECT_EQ(codecs[2].fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f");
  EXPECT_EQ(codecs.back().name, "flexfec-03");
  // The audio codec's channel count of 2 is read from its rtpmap.
  EXPECT_EQ(sdp::codecs(lf.media[0])[0].channels, 2u);

  auto ext = sdp::extmaps(video);
  ASSERT_EQ(ext.size(), 11u);
  // extmaps keep written order, so ext[0] is the first extmap line, with id 14.
  EXPECT_EQ(ext[0].id, 14);
  EXPECT_EQ(ext[3].uri, "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01");

  auto groups = sdp::ssrc_groups(video);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[1].semantics, "FEC-FR");
  // The group lists its SSRCs in written order.
  EXPECT_EQ(groups[1].ssrcs, (std::vector<uint32_t>{2231627014u, 1417359733u}));
  EXPECT_EQ(sdp::ssrcs(video).size(), 3u);
  EXPECT_EQ(sdp::ssrc_attributes(video)[0].name, "cname");
  EXPECT_EQ(sdp::ssrc_attributes(video)[0].value, "ZrdVp4gmFvw2K9Pd");

  // Credentials, fingerprints and setup are looked up by section index.
  auto ice = sdp::ice_credentials(lf, 2);
  ASSERT_TRUE(ice);
  EXPECT_EQ(ice->ufrag, "Xk9q");
  auto fps = sdp::fingerprints(lf, 1);
  ASSERT_EQ(fps.size(), 1u);
  EXPECT_EQ(fps[0].algorithm, "sha-256");
  EXPECT_EQ(sdp::setup(lf, 0), sdp::Setup::actpass);
  // One fingerprint per section gives three in all.
  EXPECT_EQ(sdp::all_fingerprints(lf).size(), 3u);
}

// Attributes as written, in order, with flags distinct from empty values: the coverage check
// and DTLS read these.
TEST(SdpParser, KeepsAttributesAsWritten) {
  // ice-lite has no colon, while x-empty has a colon with nothing after it. The Fingerprint line
  // mixes case, doubles a space and ends with one.
  auto d = parse_ok("v=0\no=- 1 2 IN IP4 127.0.0.1\ns=-\nt=0 0\na=ice-lite\na=x-empty:\na=Fingerprint:sha-1  AA:BB \n");
  ASSERT_EQ(d.attributes.size(), 3u);
  EXPECT_EQ(d.attributes[0].key, "ice-lite");
  // A flag has no value at all, which differs from an empty value.
  EXPECT_FALSE(d.attributes[0].value.has_value());
  EXPECT_EQ(d.attributes[1].value, "");
  EXPECT_EQ(d.attributes[2].key, "Fingerprint");
  // Trailing spaces are trimmed from the value, but inner spacing is kept.
  EXPECT_EQ(d.attributes[2].value, "sha-1  AA:BB");
  // Fingerprint keys are recognised in any case, and the reader splits algorithm from value across
  // the double space.
  EXPECT_TRUE(sdp::is_fingerprint_key(d.attributes[2].key));
  ASSERT_EQ(sdp::all_fingerprints(d).size(), 1u);
  EXPECT_EQ(sdp::all_fingerprints(d)[0].value, "AA:BB");
}

// Session-level ICE, fingerprint and setup fill in, field by field, for any section that lacks its
// own.
TEST(SdpParser, SessionLevelCredentialsAndFingerprintApplyToSectionsWithoutTheirOwn) {
  auto d = parse_ok(
      "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=ice-ufrag:sess\r\na=ice-pwd:sesspwd\r\n"
      "a=fingerprint:sha-256 AA:BB\r\na=setup:passive\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=ice-ufrag:own\r\na=fingerprint:sha-256 CC:DD\r\na=setup:active\r\n");
  EXPECT_EQ(sdp::ice_credentials(d, 0)->ufrag, "sess");
  EXPECT_EQ(sdp::ice_credentials(d, 1)->ufrag, "own");
  // Section 1 has its own ufrag but no password, so only the password falls back to the session's.
  EXPECT_EQ(sdp::ice_credentials(d, 1)->pwd, "sesspwd");
  EXPECT_EQ(sdp::fingerprints(d, 0)[0].value, "AA:BB");
  EXPECT_EQ(sdp::fingerprints(d, 1)[0].value, "CC:DD");
  EXPECT_EQ(sdp::setup(d, 0), sdp::Setup::passive);
  EXPECT_EQ(sdp::setup(d, 1), sdp::Setup::active);
  // The session fingerprint used by section 0 and section 1's own make two.
  EXPECT_EQ(sdp::all_fingerprints(d).size(), 2u);
}

// Each case must still parse. The cases cover a missing final newline, blank lines, unused line
// types and attributes, a port with a count, no formats, an empty s= value and b= lines.
TEST(SdpParser, ToleratesWhatBrowsersAndOldPeersWrite) {
  struct Case {
    const char* why;
    std::string text;
  };
  const Case cases[] = {
      {"no final line end", "v=0\no=- 1 2 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=video 0 UDP/TLS/RTP/SAVPF 96"},
      {"blank lines and CR-only blank", "v=0\r\n\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\n\r\nt=0 0\r\n"},
      {"unknown line types", "v=0\no=- 1 2 IN IP4 0.0.0.0\ns=-\ni=info\nu=http://x\ne=a@b\nt=0 0\nr=1 2 3\nz=0 0\nk=clear:x\n"},
      {"unknown attributes and odd values", "v=0\no=- 1 2 IN IP4 0.0.0.0\ns=-\nt=0 0\na=x-google-flag:conference\na=x-odd: spaced : value \n"},
      {"port count and no formats", "v=0\no=- 1 2 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=audio 9/2 RTP/AVP\n"},
      {"empty session name", "v=0\no=- 1 2 IN IP4 0.0.0.0\ns=\nt=0 0\n"},
      {"bandwidth lines", "v=0\no=- 1 2 IN IP4 0.0.0.0\ns=-\nb=AS:30\nt=0 0\nm=video 9 UDP/TLS/RTP/SAVPF 96\nb=AS:500\n"},
  };
  for (const auto& c : cases) {
    auto r = sdp::parse_sdp(c.text);
    EXPECT_TRUE(std::holds_alternative<sdp::SessionDescription>(r)) << c.why;
  }
}

// Each case must fail with a non-empty SdpError text.
TEST(SdpParser, RejectsGarbageWithAnErrorText) {
  struct Case {
    const char* why;
    std::string text;
  };
  // The binary case passes length 29 so the string keeps its NUL and 0xff bytes. The too-large
  // case appends 1 MiB of text.
  const Case cases[] = {
      {"empty", ""},
      {"only blanks", "\r\n\n  \n"},
      {"no version", "o=- 1 2 IN IP4 0.0.0.0\ns=-\n"},
      {"version 1", "v=1\no=- 1 2 IN IP4 0.0.0.0\n"},
      {"no origin", "v=0\ns=-\nt=0 0\n"},
      {"short origin", "v=0\no=- 1 2 IN IP4\n"},
      {"line without '='", "v=0\no=- 1 2 IN IP4 0.0.0.0\nhello\n"},
      {"type is not a letter", "v=0\no=- 1 2 IN IP4 0.0.0.0\n1=x\n"},
      {"m= before o=", "v=0\nm=video 9 UDP/TLS/RTP/SAVPF 96\n"},
      {"bad port", "v=0\no=- 1 2 IN IP4 0.0.0.0\nm=video 9x UDP/TLS/RTP/SAVPF 96\n"},
      {"port too large", "v=0\no=- 1 2 IN IP4 0.0.0.0\nm=video 65536 UDP/TLS/RTP/SAVPF 96\n"},
      {"negative port", "v=0\no=- 1 2 IN IP4 0.0.0.0\nm=video -1 UDP/TLS/RTP/SAVPF 96\n"},
      {"bad port count", "v=0\no=- 1 2 IN IP4 0.0.0.0\nm=video 9/ UDP/TLS/RTP/SAVPF 96\n"},
      {"m= without protocol", "v=0\no=- 1 2 IN IP4 0.0.0.0\nm=video 9\n"},
      {"attribute without a name", "v=0\no=- 1 2 IN IP4 0.0.0.0\na=:value\n"},
      {"two origins", "v=0\no=- 1 2 IN IP4 0.0.0.0\no=- 1 2 IN IP4 0.0.0.0\n"},
      {"binary", std::string("v=0\no=- 1 2 IN IP4 0.0.0.0\n\0\xff", 29)},
      {"too large", "v=0\no=- 1 2 IN IP4 0.0.0.0\n" + std::string(1 << 20, 'a')},
      {"129 formats", [] {
         // 129 formats is one over the 128 that the capped test below accepts.
         std::string t = "v=0\no=- 1 2 IN IP4 0.0.0.0\nm=video 9 UDP/TLS/RTP/SAVPF";
         for (int i = 0; i < 129; ++i) t += " 96";
         return t + "\n";
       }()},
      {"1025 attributes in a section", "v=0\no=- 1 2 IN IP4 0.0.0.0\nm=video 9 UDP/TLS/RTP/SAVPF 96\n" + [] {
         std::string t;
         // 1025 attributes is one over the 1024 (24 rtpmap plus 1000 rtcp-fb) that the capped test
         // parses.
         for (int i = 0; i < 1025; ++i) t += "a=x-pad:" + std::to_string(i) + "\n";
         return t;
       }()},
      {"1025 attributes at session level", "v=0\no=- 1 2 IN IP4 0.0.0.0\n" + [] {
         std::string t;
         for (int i = 0; i < 1025; ++i) t += "a=x-pad\n";
         return t;
       }()},
  };
  for (const auto& c : cases) {
    auto r = sdp::parse_sdp(c.text);
    // ASSERT stops at the first case that parses.
    ASSERT_TRUE(std::holds_alternative<sdp::SdpError>(r)) << c.why;
    EXPECT_FALSE(std::get<sdp::SdpError>(r).text.empty()) << c.why;
  }
}

// Malformed attribute values are skipped by the readers, not fatal.
TEST(SdpParser, ReadersSkipMalformedValues) {
  // Only 96 has a usable rtpmap. 97 lacks a clock rate, 98's rate is not a number, 300 is outside
  // the 0 to 127 RTP payload type range, and x is not a number.
  auto d = parse_ok(
      "v=0\no=- 1 2 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=video 9 UDP/TLS/RTP/SAVPF 96 97 300 x 98\n"
      "a=rtpmap:96 VP8/90000\na=rtpmap:97 H264\na=rtpmap:98 H264/abc\na=rtpmap:300 VP8/90000\n"
      "a=extmap:0 urn:x\na=extmap:15 urn:y\na=extmap:256 urn:z\na=extmap:7/recvonly urn:ok\na=extmap:8\n"
      "a=ssrc:notanumber cname:x\na=ssrc:4294967296 cname:x\na=ssrc:5\na=ssrc:6 cname:c\n"
      "a=ssrc-group:FID 1 x\na=ssrc-group:FID\na=sctp-port:99999\na=setup:sideways\n"
      "a=fingerprint:sha-256\na=fingerprint:sha-256 AA BB\n");
  auto c = sdp::codecs(d.media[0]);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].payload_type, 96);
  // Extmap ids 0, 15 and 256 and the line with no URI are dropped. Id 7 keeps its direction suffix
  // as a separate field.
  auto e = sdp::extmaps(d.media[0]);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].id, 7);
  EXPECT_EQ(e[0].direction, "recvonly");
  // 6 is the only SSRC line with both a 32-bit number and an attribute; 4294967296 is 2^32.
  EXPECT_EQ(sdp::ssrcs(d.media[0]), (std::vector<uint32_t>{6}));
  // Groups with a non-numeric member or with no members are dropped.
  EXPECT_TRUE(sdp::ssrc_groups(d.media[0]).empty());
  // 99999 is beyond the 16-bit port range.
  EXPECT_FALSE(sdp::sctp_port(d.media[0]));
  EXPECT_FALSE(sdp::setup(d, 0));
  // A fingerprint with no value, or with its hex split by a space, is dropped.
  EXPECT_TRUE(sdp::fingerprints(d, 0).empty());
  // With no ice-ufrag or ice-pwd lines at all, credentials are absent.
  EXPECT_FALSE(sdp::ice_credentials(d, 0));
}

TEST(SdpParser, RoundTripsThroughTheWriter) {
  // The writer reproduces each fixture line for line once LF becomes CRLF. Writing the reparsed
  // description gives the same text again.
  for (auto fixture : {kChromiumOffer, kChromiumAnswer}) {
    auto first = parse_ok(fixture);
    std::string text = sdp::write_sdp(first);
    EXPECT_EQ(text, to_crlf(fixture));  // our writer prints Chromium's layout line for line
    auto second = parse_ok(text);
    EXPECT_EQ(sdp::write_sdp(second), text);
  }
}

// Port 0 marks a refused section unless that section carries bundle-only.
TEST(SdpParser, RejectedSectionsKeepTheirPlace) {
  auto d = parse_ok("v=0\no=- 1 2 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=audio 0 UDP/TLS/RTP/SAVPF 0\na=mid:0\n"
                    "m=video 9 UDP/TLS/RTP/SAVPF 96\na=mid:1\n"
                    "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\na=bundle-only\na=mid:2\n");
  ASSERT_EQ(d.media.size(), 3u);
  EXPECT_TRUE(d.media[0].rejected());
  EXPECT_FALSE(d.media[1].rejected());
  EXPECT_FALSE(d.media[2].rejected());  // bundle-only rides the BUNDLE transport
}

}  // namespace

namespace {

// A signalling server may pad any description: the fingerprint MAC does not cover these lines.
TEST(SdpParser, PaddedDescriptionsAreRefusedAndCappedOnesKeepBoundedLists) {
  // Grows the format list past 128 KiB with repeated " 96", and the error text must mention
  // formats.
  std::string padded = "v=0\no=- 1 2 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=video 9 UDP/TLS/RTP/SAVPF";
  while (padded.size() < 128 * 1024) padded += " 96";
  padded += "\na=rtpmap:96 H264/90000\n";
  auto r = sdp::parse_sdp(padded);
  ASSERT_TRUE(std::holds_alternative<sdp::SdpError>(r));
  EXPECT_NE(std::get<sdp::SdpError>(r).text.find("formats"), std::string::npos) << std::get<sdp::SdpError>(r).text;

  // At the caps: 128 formats against 1 000 feedback lines, each codec keeping a bounded list.
  std::string capped = "v=0\no=- 1 2 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=video 9 UDP/TLS/RTP/SAVPF";
  for (int pt = 0; pt < 128; ++pt) capped += " " + std::to_string(pt);
  capped += "\n";
  // 24 rtpmap lines plus 1000 rtcp-fb lines make 1024 attributes in the section, which still
  // parses.
  for (int pt = 0; pt < 24; ++pt) capped += "a=rtpmap:" + std::to_string(pt) + " H264/90000\n";
  for (int i = 0; i < 1000; ++i) capped += "a=rtcp-fb:* x-" + std::to_string(i) + "\n";
  auto d = parse_ok(capped);
  ASSERT_EQ(d.media.size(), 1u);
  std::vector<sdp::Codec> listed;
  listed = sdp::codecs(d.media[0]);
  // Only the 24 formats with an rtpmap become codecs, and the other 104 are skipped.
  ASSERT_EQ(listed.size(), 24u);
  // Every wildcard line applies to each codec, yet a codec keeps at most 32 feedback entries, and
  // the earliest lines win.
  EXPECT_LE(listed[0].feedback.size(), 32u);
  EXPECT_EQ(listed[0].feedback[0].type, "x-0");
}

// Feedback for one payload type and for "*" keeps its written order, each kind once.
TEST(SdpParser, CodecFeedbackMergesTypeAndWildcardLinesInOrder) {
  // Payload 97 is listed twice and has two rtpmap and two fmtp lines. Feedback lines for 96 and
  // "*" are interleaved with repeats.
  auto d = parse_ok(
      "v=0\no=- 1 2 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=video 9 UDP/TLS/RTP/SAVPF 97 96 97\n"
      "a=rtcp-fb:96 nack\na=rtpmap:96 VP8/90000\na=rtcp-fb:* transport-cc\na=rtcp-fb:96 nack pli\n"
      "a=rtpmap:97 H264/90000\na=rtpmap:97 VP8/90000\na=fmtp:97 a=1\na=fmtp:97 b=2\na=rtcp-fb:96 nack\n"
      "a=rtcp-fb:* nack\n");
  auto c = sdp::codecs(d.media[0]);
  ASSERT_EQ(c.size(), 2u);
  // Codec order follows first appearance on the m= line, and the repeated 97 yields a single
  // codec.
  EXPECT_EQ(c[0].payload_type, 97);
  EXPECT_EQ(c[0].name, "H264");
  // For a repeated rtpmap or fmtp, the first line wins.
  EXPECT_EQ(c[0].fmtp, "a=1");
  // 97 has only the wildcard lines, in written order.
  EXPECT_EQ(c[0].feedback, (std::vector<sdp::RtcpFeedback>{{"transport-cc", ""}, {"nack", ""}}));
  // For 96, the second "nack" and the wildcard "nack" repeat an entry already kept and are
  // dropped. "nack pli" differs by its parameter, so it stays.
  EXPECT_EQ(c[1].feedback, (std::vector<sdp::RtcpFeedback>{{"nack", ""}, {"transport-cc", ""}, {"nack", "pli"}}));
}

}  // namespace
