// make_answer: the answering side's description and what it agreed.
#include <algorithm>

#include <fmt/format.h>

#include "platform/webrtc/sdp/codec_match.hpp"
#include "platform/webrtc/sdp/offer_answer.hpp"
#include "sdp_tokens.hpp"
#include "section_builder.hpp"

namespace molvex_platform::webrtc::sdp {
namespace {

// Mirrors the offered direction, limited by what we want. Example: offered sendonly with receive
// true gives recvonly; offered recvonly without send gives inactive.
Direction answer_direction(Direction offered, bool send, bool receive) {
  switch (offered) {
    case Direction::sendrecv:
      return send && receive ? Direction::sendrecv : send ? Direction::sendonly : receive ? Direction::recvonly : Direction::inactive;
    case Direction::sendonly: return receive ? Direction::recvonly : Direction::inactive;
    case Direction::recvonly: return send ? Direction::sendonly : Direction::inactive;
    case Direction::inactive: return Direction::inactive;
  }
  // Reached only for a value outside the enum's four cases.
  return Direction::inactive;
}

// Needs an exact type and param match; an empty param is the bare form of the feedback.
bool offered_feedback(const Codec& c, std::string_view type, std::string_view param) {
  return std::any_of(c.feedback.begin(), c.feedback.end(),
                     [&](const RtcpFeedback& f) { return f.type == type && f.param == param; });
}

// The offer's codecs in its own order; the first one we registered wins, so the offerer's
// preference decides, as RFC 3264 section 6.1 asks.
std::optional<std::pair<Codec, CodecSpec>> choose_codec(const std::vector<Codec>& offered,
                                                        const std::vector<CodecSpec>& registered) {
  // Returns the offered Codec (its payload type and fmtp) paired with the registered spec it
  // matched.
  for (const auto& c : offered)
    for (const auto& ours : registered)
      if (codec_matches(ours, c)) return std::pair{c, ours};
  return std::nullopt;
}

std::optional<MediaSection> answer_video(const SessionDescription& offer, size_t index, const std::string& mid,
                                         const AnswerOptions& o, Setup setup, NegotiatedVideo& out) {
  const MediaSection& offered = offer.media[index];
  const auto offered_codecs = codecs(offered);
  auto chosen = choose_codec(offered_codecs, o.video_codecs);
  // With no match the section gets no answer here, and make_answer() writes it as rejected.
  if (!chosen) return std::nullopt;
  const auto& codec = chosen->first;
  std::optional<Codec> fec;
  // The first offered flexfec-03 at 90 kHz is taken, whatever payload type the offer gave it.
  if (o.features.flexfec) {
    for (const auto& c : offered_codecs)
      if (tokens::iequals(c.name, "flexfec-03") && c.clock_rate == 90000) {
        fec = c;
        break;
      }
  }
  const Direction dir = answer_direction(direction(offer, index), o.send.has_value(), o.receive_video);

  MediaSection m;
  m.kind = "video";
  m.protocol = offered.protocol;
  builder::add_transport(m, o.transport, setup, mid);
  // Extensions keep the offerer's ids; only those listed in kVideoExtensions are answered, and
  // transport-wide-cc only when that feature is on.
  for (const auto& e : extmaps(offered)) {
    bool known = std::any_of(kVideoExtensions.begin(), kVideoExtensions.end(),
                             [&](const ExtensionSpec& s) { return s.uri == e.uri; });
    if (!known || (e.uri == ext_uri::kTransportWideCc && !o.features.transport_cc)) continue;
    m.add("extmap", fmt::format("{} {}", e.id, e.uri));
  }
  m.add(std::string(to_string(dir)));
  // We send only when we have a track and the answered direction includes sending.
  const bool sending = o.send && (dir == Direction::sendonly || dir == Direction::sendrecv);
  if (sending) m.add("msid", fmt::format("{} {}", o.send->stream_id, o.send->track_id));
  m.add("rtcp-mux");
  if (offered.has("rtcp-rsize")) m.add("rtcp-rsize");

  // The answer lists only the chosen codec and, further down, the FEC codec, both under the
  // offerer's payload types.
  m.formats.push_back(std::to_string(codec.payload_type));
  m.add("rtpmap", fmt::format("{} {}/{}", codec.payload_type, codec.name, codec.clock_rate));
  // out is reset first, so nothing from an earlier use leaks into this result.
  out = NegotiatedVideo{};
  // Feedback lines follow kVideoFeedback's order, each written only when our feature is on and the
  // offered codec lists it; the flags set below match the lines written. Example: ("nack", "")
  // sets out.nack and ("nack", "pli") sets out.pli.
  for (const auto& fb : kVideoFeedback) {
    if (!builder::feature_on(o.features, fb.type, fb.param) || !offered_feedback(codec, fb.type, fb.param)) continue;
    m.add("rtcp-fb", fb.param.empty() ? fmt::format("{} {}", codec.payload_type, fb.type)
                                      : fmt::format("{} {} {}", codec.payload_type, fb.type, fb.param));
    if (fb.type == "nack") (fb.param.empty() ? out.nack : out.pli) = true;
    if (fb.type == "ccm") out.fir = true;
    if (fb.type == "transport-cc") out.transport_cc = true;
  }
  // The offer's fmtp is echoed: our registered parameters may differ in level only.
  if (!codec.fmtp.empty()) m.add("fmtp", fmt::format("{} {}", codec.payload_type, codec.fmtp));
  if (fec) {
    m.formats.push_back(std::to_string(fec->payload_type));
    m.add("rtpmap", fmt::format("{} {}/{}", fec->payload_type, fec->name, fec->clock_rate));
    if (!fec->fmtp.empty()) m.add("fmtp", fmt::format("{} {}", fec->payload_type, fec->fmtp));
  }
  if (sending) builder::add_track(m, *o.send, fec.has_value());

  out.mid = mid;
  // The spec takes the offered codec's fmtp and payload type, not our registered ones.
  out.codec = CodecSpec{codec.name, codec.clock_rate, codec.fmtp, codec.payload_type};
  if (fec) out.fec_payload_type = fec->payload_type;
  out.send = sending;
  out.receive = o.receive_video && (dir == Direction::recvonly || dir == Direction::sendrecv);
  // Extension ids are read back from the section just built, so they match what the answer states.
  builder::read_extensions(m, o.features, out);
  if (!out.transport_cc) out.twcc_ext.reset();
  if (sending) {
    out.local_ssrc = o.send->ssrc;
    if (fec) out.local_fec_ssrc = o.send->fec_ssrc;
  }
  // Remote SSRCs come from the offer, because the peer that sends to us is the offerer.
  if (out.receive) builder::read_remote_ssrcs(offered, out);
  return m;
}

}  // namespace

std::variant<AnswerResult, SdpError> make_answer(const SessionDescription& offer, const AnswerOptions& o) {
  // Stays actpass when every offered section is rejected.
  auto offered_setup = Setup::actpass;
  for (size_t i = 0; i < offer.media.size(); ++i) {
    // Transport attributes are checked only on the first section that is not rejected; the loop
    // stops there.
    if (offer.media[i].rejected()) continue;
    if (!ice_credentials(offer, i)) return SdpError{"offer has no ICE credentials"};
    if (fingerprints(offer, i).empty()) return SdpError{"offer has no DTLS fingerprint"};
    auto s = setup(offer, i);
    if (s == Setup::holdconn) return SdpError{"offer holds the DTLS connection (a=setup:holdconn)"};
    // RFC 8842 requires actpass from an offerer; a missing value is read the same way.
    offered_setup = s.value_or(Setup::actpass);
    break;
  }
  // We take the role opposite the offerer's. Example: an offered active makes us passive; actpass
  // or passive makes us active.
  const Setup our_setup = offered_setup == Setup::active ? Setup::passive : Setup::active;

  AnswerResult result;
  SessionDescription& d = result.answer;
  d = builder::session_header(o.transport);
  std::vector<std::string> accepted;
  // Each offered section gets exactly one answer section, accepted or rejected, in the offer's
  // order, so indexes and mids pair up.
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const MediaSection& offered = offer.media[i];
    const std::string section_mid = std::string(mid(offered).value_or(std::to_string(i)));
    std::optional<MediaSection> answer;
    if (!offered.rejected()) {
      // Only secured transports: every packet we send is SRTP or DTLS, so a plain RTP/AVP or
      // SCTP-without-DTLS section could never work and is rejected instead.
      if (offered.kind == "video" && !result.negotiated.video && offered.protocol.find("SAVP") != std::string::npos &&
          !o.video_codecs.empty()) {
        NegotiatedVideo video;
        answer = answer_video(offer, i, section_mid, o, our_setup, video);
        // If no codec matched, video stays unset and a later video section can still be accepted.
        if (answer) result.negotiated.video = std::move(video);
      } else if (offered.kind == "application" && o.data_channel && !result.negotiated.data &&
                 offered.protocol.find("DTLS/SCTP") != std::string::npos) {
        // Only the first application section is accepted; later ones fail the
        // !result.negotiated.data test and are rejected.
        answer = builder::data_section(o.transport, our_setup, section_mid);
        NegotiatedData data;
        data.mid = section_mid;
        data.remote_sctp_port = sctp_port(offered).value_or(kSctpPort);
        data.remote_max_message_size = max_message_size(offered).value_or(65536);
        result.negotiated.data = data;
      }
    }
    if (answer) accepted.push_back(section_mid);
    d.media.push_back(answer ? std::move(*answer) : builder::rejected(offered, section_mid));
  }
  // The BUNDLE group keeps the offered mids in the offer's order and drops those not accepted; it
  // is written only if one remains. Example: offered "BUNDLE 0 1" with only 1 accepted gives
  // "BUNDLE 1".
  const auto offered_bundle = bundle_mids(offer);
  std::string group = "BUNDLE";
  for (const auto& mid : offered_bundle)
    if (std::find(accepted.begin(), accepted.end(), mid) != accepted.end()) group += " " + mid;
  if (!offered_bundle.empty() && group != "BUNDLE") d.add("group", group);
  // The stream id follows WMS only when we send.
  d.add("msid-semantic", o.send ? " WMS " + o.send->stream_id : std::string(" WMS"));
  return result;
}

}  // namespace molvex_platform::webrtc::sdp
