/*
 * Builds a host offer and a viewer answer from option structs and checks the whole offer/answer
 * exchange. make_offer and write_sdp produce exact text, make_answer answers our own or a
 * browser's offer, and read_answer checks an answer against the offer and options it replies to.
 * Offers are written and reparsed before use, so each side works from the text that would cross
 * the wire. Results are variants holding either the success type (AnswerResult or Negotiated) or
 * SdpError. Negotiated holds optional video and data parts, which are empty when a section is
 * refused.
 */
#include "platform/webrtc/sdp/offer_answer.hpp"

#include <gtest/gtest.h>

#include "platform/webrtc/sdp/section_reader.hpp"
#include "platform/webrtc/sdp/sdp_writer.hpp"
#include "tests/platform/webrtc/sdp/chromium_fixtures.hpp"

namespace sdp = molvex_platform::webrtc::sdp;
using namespace molvex_test::sdp_fixtures;

namespace {

// Host and viewer transports both carry this same fingerprint, and the host offer writes it
// verbatim after "sha-256".
const char* kFp = "12:34:56:78:9A:BC:DE:F0:12:34:56:78:9A:BC:DE:F0:12:34:56:78:9A:BC:DE:F0:12:34:56:78:9A:BC:DE:F0";

// The first transport field becomes the session id on the o= line (4242), followed by ICE ufrag,
// password and fingerprint. The host only sends, from SSRC 1111, with 2222 as the FlexFEC repair
// SSRC that appears only when flexfec is set.
sdp::OfferOptions host_offer(bool flexfec) {
  sdp::OfferOptions o;
  o.transport = {"4242", "hufr", "hostpasswordhostpassword", kFp};
  o.video = true;
  o.video_codecs = {sdp::h264_codec()};
  if (flexfec) o.features.flexfec = sdp::FecParams{};
  o.send = sdp::LocalVideoSend{1111, 2222, "hostcname", "molvex-a", "screen-b"};
  return o;
}

// The viewer sets no send stream, so it answers receive-only. A default FecParams makes it a
// FlexFEC receiver.
sdp::AnswerOptions viewer_answer(std::vector<sdp::CodecSpec> codecs, bool fec_receiver) {
  sdp::AnswerOptions o;
  o.transport = {"99", "vufr", "viewerpasswordviewerpass", kFp};
  o.video_codecs = std::move(codecs);
  if (fec_receiver) o.features.flexfec = sdp::FecParams{};
  return o;
}

// Writing and then parsing makes later steps work from the text a peer would receive. std::get
// throws if the parse fails.
sdp::SessionDescription reparse(const sdp::SessionDescription& d) {
  return std::get<sdp::SessionDescription>(sdp::parse_sdp(sdp::write_sdp(d)));
}

// Splits CRLF-terminated text into lines without their endings. A final CRLF yields no trailing
// empty line, because pos then equals the size.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    out.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

// Pins the full layout: session lines and BUNDLE over mids 0 and 1, then the video section. That
// section holds transport lines, extmaps 1 to 4, codec 102 with feedback and fmtp, FlexFEC as 118,
// and the FEC-FR group pairing 1111 and 2222. The data section follows and repeats the transport
// lines.
TEST(OfferWriter, WritesTheHostOffer) {
  auto text = sdp::write_sdp(sdp::make_offer(host_offer(true)));
  const std::vector<std::string> expected = {
      "v=0",
      "o=- 4242 2 IN IP4 127.0.0.1",
      "s=-",
      "t=0 0",
      "a=group:BUNDLE 0 1",
      "a=msid-semantic: WMS molvex-a",
      "m=video 9 UDP/TLS/RTP/SAVPF 102 118",
      "c=IN IP4 0.0.0.0",
      "a=ice-ufrag:hufr",
      "a=ice-pwd:hostpasswordhostpassword",
      "a=ice-options:trickle",
      std::string("a=fingerprint:sha-256 ") + kFp,
      "a=setup:actpass",
      "a=mid:0",
      "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid",
      "a=extmap:2 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
      "a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id",
      "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
      "a=sendonly",
      "a=msid:molvex-a screen-b",
      "a=rtcp-mux",
      "a=rtcp-rsize",
      "a=rtpmap:102 H264/90000",
      "a=rtcp-fb:102 ccm fir",
      "a=rtcp-fb:102 nack",
      "a=rtcp-fb:102 nack pli",
      "a=rtcp-fb:102 transport-cc",
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
      "a=rtpmap:118 flexfec-03/90000",
      "a=fmtp:118 repair-window=10000000",
      "a=ssrc-group:FEC-FR 1111 2222",
      "a=ssrc:1111 cname:hostcname",
      "a=ssrc:1111 msid:molvex-a screen-b",
      "a=ssrc:2222 cname:hostcname",
      "a=ssrc:2222 msid:molvex-a screen-b",
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
      "c=IN IP4 0.0.0.0",
      "a=ice-ufrag:hufr",
      "a=ice-pwd:hostpasswordhostpassword",
      "a=ice-options:trickle",
      std::string("a=fingerprint:sha-256 ") + kFp,
      "a=setup:actpass",
      "a=mid:1",
      "a=sctp-port:5000",
      "a=max-message-size:262144",
  };
  // Comparing vectors of lines reports the differing line rather than one long string.
  EXPECT_EQ(lines(text), expected);
}

TEST(OfferWriter, WithoutFlexfecOffersNoRepairStream) {
  auto text = sdp::write_sdp(sdp::make_offer(host_offer(false)));
  EXPECT_EQ(text.find("flexfec"), std::string::npos);
  EXPECT_EQ(text.find("ssrc-group"), std::string::npos);
  EXPECT_EQ(text.find("2222"), std::string::npos);
  // Matching "102\r\n" proves the m= line ends right after 102, with no repair format.
  EXPECT_NE(text.find("m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"), std::string::npos);
}

// Reads Chromium's answer to our offer. Payload types, extension ids and SSRCs must come back as
// the offer assigned them.
TEST(OfferAnswer, HostOfferReadsChromiumAnswer) {
  auto options = host_offer(true);
  auto offer = reparse(sdp::make_offer(options));
  // to_crlf gives the fixture the CRLF endings a browser sends.
  auto answer = std::get<sdp::SessionDescription>(sdp::parse_sdp(to_crlf(kChromiumAnswer)));
  auto r = sdp::read_answer(offer, options, answer);
  // On failure, the streamed SdpError text says why the answer was refused.
  ASSERT_TRUE(std::holds_alternative<sdp::Negotiated>(r)) << std::get<sdp::SdpError>(r).text;
  const auto& n = std::get<sdp::Negotiated>(r);
  ASSERT_TRUE(n.video && n.data);
  EXPECT_EQ(n.video->codec.payload_type, 102);
  EXPECT_EQ(n.video->fec_payload_type, 118);
  // The host offered sendonly, so the negotiated video sends and does not receive.
  EXPECT_TRUE(n.video->send);
  EXPECT_FALSE(n.video->receive);
  EXPECT_TRUE(n.video->nack && n.video->pli && n.video->fir && n.video->transport_cc);
  // Ids 1 and 4 are the ones the host offer gave to the mid and transport-wide-cc extensions.
  EXPECT_EQ(n.video->mid_ext, 1);
  EXPECT_EQ(n.video->twcc_ext, 4);
  EXPECT_EQ(n.video->local_ssrc, 1111u);
  EXPECT_EQ(n.video->local_fec_ssrc, 2222u);
  EXPECT_EQ(n.data->mid, "1");
  EXPECT_EQ(n.data->remote_max_message_size, 262144u);
}

// Our viewer answering our host: the answer carries FlexFEC only when a FEC receiver exists.
TEST(OfferAnswer, OurPeersAgreeAndFecFollowsTheReceiver) {
  // Both runs answer the same FEC-offering host, and only the viewer's FEC option changes.
  for (bool fec_receiver : {true, false}) {
    auto options = host_offer(true);
    auto offer = reparse(sdp::make_offer(options));
    auto a = sdp::make_answer(offer, viewer_answer({sdp::h264_codec()}, fec_receiver));
    ASSERT_TRUE(std::holds_alternative<sdp::AnswerResult>(a));
    const auto& ar = std::get<sdp::AnswerResult>(a);
    auto text = sdp::write_sdp(ar.answer);
    // FlexFEC appears in the written answer exactly when the viewer can receive it.
    EXPECT_EQ(text.find("flexfec") != std::string::npos, fec_receiver);
    EXPECT_NE(text.find("a=recvonly\r\n"), std::string::npos);
    // The viewer answers the offer's actpass with active, taking the DTLS client role.
    EXPECT_NE(text.find("a=setup:active\r\n"), std::string::npos);
    EXPECT_NE(text.find("a=group:BUNDLE 0 1\r\n"), std::string::npos);
    const auto& viewer = *ar.negotiated.video;
    EXPECT_TRUE(viewer.receive);
    EXPECT_FALSE(viewer.send);
    // The viewer learns the host's SSRCs from the offer, so the repair SSRC 2222 is known even
    // when it declines FEC.
    EXPECT_EQ(viewer.remote_ssrc, 1111u);
    EXPECT_EQ(viewer.remote_fec_ssrc, 2222u);
    EXPECT_EQ(viewer.fec_payload_type.has_value(), fec_receiver);

    // The host reads the viewer's answer after a write/parse round trip, as it would arrive.
    auto r = sdp::read_answer(offer, options, reparse(ar.answer));
    ASSERT_TRUE(std::holds_alternative<sdp::Negotiated>(r)) << std::get<sdp::SdpError>(r).text;
    const auto& host = *std::get<sdp::Negotiated>(r).video;
    EXPECT_EQ(host.fec_payload_type.has_value(), fec_receiver);
    // When the answer drops FlexFEC, the host's repair SSRC reads 0, so 0 marks no repair stream.
    EXPECT_EQ(host.local_fec_ssrc, fec_receiver ? 2222u : 0u);
    // Both ends must agree on the transport-wide-cc id, or the receiver would read sequence
    // numbers from a different extension than the sender stamps.
    EXPECT_EQ(host.twcc_ext, viewer.twcc_ext);
    EXPECT_TRUE(host.nack && host.pli && host.fir && host.transport_cc);
  }
}

// Answers Chromium's own three-section offer. Audio is refused, video is answered with the offer's
// payload types and extension ids, and the data section keeps mid 2.
TEST(OfferAnswer, AnswersChromiumOfferKeepingItsPayloadTypes) {
  auto offer = std::get<sdp::SessionDescription>(sdp::parse_sdp(kChromiumOffer));
  auto o = viewer_answer({sdp::h264_codec()}, true);
  // Here the viewer sends instead of receiving, with SSRC 7 and repair SSRC 8.
  o.send = sdp::LocalVideoSend{7, 8, "c", "s", "t"};
  o.receive_video = false;
  auto a = sdp::make_answer(offer, o);
  ASSERT_TRUE(std::holds_alternative<sdp::AnswerResult>(a));
  const auto& ar = std::get<sdp::AnswerResult>(a);
  const auto& d = ar.answer;
  // The answer keeps one section per offered section, in offer order, including the refused audio.
  ASSERT_EQ(d.media.size(), 3u);
  EXPECT_TRUE(d.media[0].rejected());  // audio
  EXPECT_EQ(sdp::mid(d.media[0]), "0");
  // 106 and 115 are the H.264 and FlexFEC entries that find_matching_codec picks from this offer.
  // The other offered formats are left out.
  EXPECT_EQ(d.media[1].formats, (std::vector<std::string>{"106", "115"}));
  EXPECT_EQ(sdp::direction(d, 1), sdp::Direction::sendonly);
  // The refused audio, mid 0, leaves the BUNDLE group.
  EXPECT_EQ(sdp::bundle_mids(d), (std::vector<std::string>{"1", "2"}));
  // Only the extensions we stamp or read, under the offer's ids.
  auto ext = sdp::extmaps(d.media[1]);
  ASSERT_EQ(ext.size(), 4u);
  // Answer extmaps reuse the offer's ids, so transport-wide-cc is 3 here, not the 4 our own offer
  // uses.
  EXPECT_EQ(ext[0].id, 3);
  EXPECT_EQ(ext[0].uri, sdp::ext_uri::kTransportWideCc);
  const auto& v = *ar.negotiated.video;
  EXPECT_EQ(v.codec.payload_type, 106);
  EXPECT_EQ(v.fec_payload_type, 115);
  EXPECT_EQ(v.twcc_ext, 3);
  EXPECT_EQ(v.mid_ext, 4);
  EXPECT_EQ(v.local_ssrc, 7u);
  EXPECT_EQ(v.local_fec_ssrc, 8u);
  EXPECT_EQ(ar.negotiated.data->mid, "2");
  // goog-remb is not echoed: we neither send nor read REMB-driven rates.
  EXPECT_EQ(sdp::write_sdp(d).find("goog-remb"), std::string::npos);

  // A VP8-only viewer takes 96 from the same offer; a codec nobody offered rejects the section.
  auto vp8 = std::get<sdp::AnswerResult>(sdp::make_answer(offer, viewer_answer({sdp::vp8_codec()}, false)));
  EXPECT_EQ(vp8.negotiated.video->codec.payload_type, 96);
  // 2231627014 is the first SSRC of the offer's FEC-FR group, the stream the VP8 viewer receives.
  EXPECT_EQ(vp8.negotiated.video->remote_ssrc, 2231627014u);
  // make_answer still succeeds when no codec matches, and only the video section is refused.
  auto none = std::get<sdp::AnswerResult>(
      sdp::make_answer(offer, viewer_answer({sdp::CodecSpec{"H265", 90000, "", 0}}, false)));
  EXPECT_FALSE(none.negotiated.video);
  EXPECT_TRUE(none.answer.media[1].rejected());
  // Only data mid 2 stays bundled.
  EXPECT_EQ(sdp::bundle_mids(none.answer), (std::vector<std::string>{"2"}));

  // Unsecured transports are rejected: we only speak SRTP and SCTP over DTLS.
  std::string plain(kChromiumOffer);
  // 27 is the length of "m=video 9 UDP/TLS/RTP/SAVPF" and 13 that of "UDP/DTLS/SCTP", so each
  // protocol is swapped whole.
  plain.replace(plain.find("m=video 9 UDP/TLS/RTP/SAVPF"), 27, "m=video 9 RTP/AVP");
  plain.replace(plain.find("UDP/DTLS/SCTP"), 13, "SCTP");
  auto unsecured = std::get<sdp::AnswerResult>(
      sdp::make_answer(std::get<sdp::SessionDescription>(sdp::parse_sdp(plain)), viewer_answer({sdp::vp8_codec()}, false)));
  // Both sections are refused, yet make_answer returns an AnswerResult rather than an error.
  EXPECT_FALSE(unsecured.negotiated.video);
  EXPECT_FALSE(unsecured.negotiated.data);
}

// Credentials and fingerprint at session level, a bundle-only data section, extmaps with a
// direction: what other browsers write.
TEST(OfferAnswer, AnswersAnOfferWithSessionLevelTransport) {
  // rtcp-fb and fmtp lines come before their rtpmap and out of payload order, and the data section
  // has port 0 with bundle-only.
  const std::string offer_text =
      "v=0\r\no=mozilla...THIS_IS_SDPARTA-99.0 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "a=fingerprint:sha-256 AA:BB:CC\r\na=group:BUNDLE 0 1\r\na=ice-options:trickle\r\n"
      "a=ice-ufrag:sessufrag\r\na=ice-pwd:sessionpasswordsessionpw\r\na=msid-semantic:WMS *\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 120 126\r\nc=IN IP4 0.0.0.0\r\na=sendonly\r\n"
      "a=extmap:3/sendonly urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
      "a=extmap:7 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
      "a=fmtp:126 profile-level-id=42e01f;level-asymmetry-allowed=1;packetization-mode=1\r\n"
      "a=fmtp:120 max-fs=12288;max-fr=60\r\na=mid:0\r\na=rtcp-fb:120 nack\r\na=rtcp-fb:120 nack pli\r\n"
      "a=rtcp-fb:120 ccm fir\r\na=rtcp-fb:126 nack\r\na=rtcp-fb:126 nack pli\r\na=rtcp-fb:126 ccm fir\r\n"
      "a=rtcp-fb:* transport-cc\r\na=rtcp-mux\r\na=rtcp-rsize\r\na=rtpmap:120 VP8/90000\r\n"
      "a=rtpmap:126 H264/90000\r\na=setup:actpass\r\na=ssrc:3735928559 cname:{x}\r\n"
      "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=bundle-only\r\n"
      "a=sendrecv\r\na=mid:1\r\na=sctp-port:5000\r\na=max-message-size:1073741823\r\n";
  auto offer = std::get<sdp::SessionDescription>(sdp::parse_sdp(offer_text));
  auto r = sdp::make_answer(offer, viewer_answer({sdp::h264_codec()}, false));
  ASSERT_TRUE(std::holds_alternative<sdp::AnswerResult>(r)) << std::get<sdp::SdpError>(r).text;
  const auto& ar = std::get<sdp::AnswerResult>(r);
  const auto& v = *ar.negotiated.video;
  // 126 is the H.264 entry whose profile and mode match; 120 is VP8.
  EXPECT_EQ(v.codec.payload_type, 126);
  EXPECT_TRUE(v.nack && v.pli && v.fir && v.transport_cc);  // "*" feedback applies to every codec
  EXPECT_EQ(v.twcc_ext, 7);
  // Id 3 is used even though its extmap carries a /sendonly direction.
  EXPECT_EQ(v.mid_ext, 3);
  EXPECT_EQ(v.remote_ssrc, 3735928559u);
  ASSERT_TRUE(ar.negotiated.data);
  // The peer's large max-message-size passes through unchanged.
  EXPECT_EQ(ar.negotiated.data->remote_max_message_size, 1073741823u);
  // Port 0 with bundle-only is not a refusal, so the data section stays and joins the BUNDLE
  // group.
  EXPECT_FALSE(ar.answer.media[1].rejected());
  EXPECT_EQ(sdp::bundle_mids(ar.answer), (std::vector<std::string>{"0", "1"}));
}

// make_answer refuses an offer that lacks DTLS or ICE material. read_answer refuses an answer that
// breaks the offer it replies to.
TEST(OfferAnswer, RefusesDescriptionsNoConnectionCanUse) {
  auto offer_text = std::string(kChromiumOffer);
  // Rebuilds the text without any line starting with prefix. rfind at position 0 is a starts-with
  // test, and each kept line keeps its '\n'.
  auto without = [&](std::string text, std::string_view prefix) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      auto line = text.substr(pos, end - pos + 1);
      if (line.rfind(prefix, 0) != 0) out += line;
      pos = end + 1;
    }
    return std::get<sdp::SessionDescription>(sdp::parse_sdp(out));
  };
  auto o = viewer_answer({sdp::vp8_codec()}, false);
  // Removing every fingerprint line, or every ICE password line, leaves nothing to secure or
  // authenticate the connection, so make_answer returns SdpError.
  for (auto prefix : {"a=fingerprint", "a=ice-pwd"}) {
    auto r = sdp::make_answer(without(offer_text, prefix), o);
    EXPECT_TRUE(std::holds_alternative<sdp::SdpError>(r)) << prefix;
  }

  // Each case edits Chromium's answer in one way and checks it against a host offer without FEC.
  auto options = host_offer(false);
  auto offer = reparse(sdp::make_offer(options));
  struct Case {
    const char* why;
    std::string from, to;
  };
  const Case cases[] = {
      {"answer keeps actpass", "a=setup:active", "a=setup:actpass"},
      {"answer changes the codec's meaning", "a=rtpmap:102 H264/90000", "a=rtpmap:102 VP8/90000"},
      {"answer renames a mid", "a=mid:1", "a=mid:7"},
      {"answer drops a section", "m=application", "m=x"},
  };
  for (const auto& c : cases) {
    std::string text(kChromiumAnswer);
    // The ASSERT ensures the edited text is present, so no case can pass with the answer
    // untouched.
    auto at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.why;
    text.replace(at, c.from.size(), c.to);
    // The dropped-section case cuts the answer at its application m= line, leaving one section
    // against the offer's two.
    if (c.to == "m=x") text = text.substr(0, at);
    auto r = sdp::read_answer(offer, options, std::get<sdp::SessionDescription>(sdp::parse_sdp(text)));
    EXPECT_TRUE(std::holds_alternative<sdp::SdpError>(r)) << c.why;
  }
}

}  // namespace
