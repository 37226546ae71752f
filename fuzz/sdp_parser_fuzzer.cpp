// Any text: the parser, every reader, the answer builder and the coverage check must neither
// crash nor throw, and whatever parses must print to text that parses again the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/webrtc/sdp/codec_match.hpp"
#include "platform/webrtc/sdp/offer_answer.hpp"
#include "platform/webrtc/sdp/sdp_parser.hpp"
#include "platform/webrtc/sdp/sdp_writer.hpp"
#include "platform/webrtc/sdp/section_reader.hpp"
#include "signal/rtc/fingerprint_coverage.hpp"

namespace sdp = molvex_platform::webrtc::sdp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = sdp::parse_sdp(text);
  // The coverage check runs on the raw text whatever the parse gave, and its result is discarded;
  // only a crash or throw counts.
  molvex_signal::rtc::verify_sdp_fingerprints_covered(sdp::SdpType::offer, text, "sha-256 AA:BB");
  auto* desc = std::get_if<sdp::SessionDescription>(&parsed);
  if (!desc) return 0;

  // The check is print(parse(print(x))) == print(x), not a match with the input, so the writer may
  // normalise but must be stable.
  const std::string printed = sdp::write_sdp(*desc);
  auto again = sdp::parse_sdp(printed);
  auto* desc2 = std::get_if<sdp::SessionDescription>(&again);
  if (!desc2 || sdp::write_sdp(*desc2) != printed) std::abort();

  // Reader results here and in the loop are discarded; calling them on every parsed description is
  // the check.
  sdp::bundle_mids(*desc);
  sdp::all_fingerprints(*desc);
  for (size_t i = 0; i < desc->media.size(); ++i) {
    const auto& m = desc->media[i];
    for (const auto& c : sdp::codecs(m)) {
      sdp::codec_matches(sdp::h264_codec(), c);
      sdp::h264_profile(c.fmtp);
    }
    sdp::extmaps(m);
    sdp::ssrc_groups(m);
    sdp::ssrc_attributes(m);
    sdp::sctp_port(m);
    sdp::max_message_size(m);
    sdp::candidates(m);
    // Session-level readers take the media index, so each section is read both alone and with the
    // session's defaults.
    sdp::ice_credentials(*desc, i);
    sdp::fingerprints(*desc, i);
    sdp::setup(*desc, i);
    sdp::direction(*desc, i);
  }

  sdp::AnswerOptions options;
  options.transport = {"1", "ufrag", "passwordpasswordpassword", "AA:BB"};
  options.video_codecs = {sdp::h264_codec(), sdp::vp8_codec()};
  // Setting flexfec sends the answer builder down its FEC path as well.
  options.features.flexfec = sdp::FecParams{};
  options.send = sdp::LocalVideoSend{1, 2, "c", "s", "t"};
  auto answer = sdp::make_answer(*desc, options);
  // Only a built answer is checked; a refusal is an allowed outcome for fuzzed offers.
  if (auto* a = std::get_if<sdp::AnswerResult>(&answer)) {
    auto answer_text = sdp::write_sdp(a->answer);
    if (!std::holds_alternative<sdp::SessionDescription>(sdp::parse_sdp(answer_text))) std::abort();
  }
  sdp::OfferOptions offer;
  offer.transport = options.transport;
  offer.video = true;
  offer.video_codecs = {sdp::h264_codec()};
  offer.send = options.send;
  // The fuzzed description is read as the answer to a locally made offer, so mismatches between
  // the two are exercised.
  sdp::read_answer(sdp::make_offer(offer), offer, *desc);
  return 0;
}
