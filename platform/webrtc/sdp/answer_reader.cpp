// read_answer: what the offerer may switch on after the peer's answer.
#include <algorithm>

#include <fmt/format.h>

#include "platform/webrtc/sdp/codec_match.hpp"
#include "platform/webrtc/sdp/offer_answer.hpp"
#include "sdp_tokens.hpp"
#include "section_builder.hpp"

namespace molvex_platform::webrtc::sdp {
namespace {

// Needs an exact type and param pair: an empty param stands for the bare form, so ("nack", "")
// does not match a "nack pli" entry.
bool has_feedback(const Codec& c, std::string_view type, std::string_view param) {
  return std::any_of(c.feedback.begin(), c.feedback.end(),
                     [&](const RtcpFeedback& f) { return f.type == type && f.param == param; });
}

std::variant<NegotiatedVideo, SdpError> read_video(const SessionDescription& answer, size_t index,
                                                   const OfferOptions& o, std::string mid) {
  const MediaSection& m = answer.media[index];
  const auto answered = codecs(m);
  NegotiatedVideo v;
  v.mid = std::move(mid);
  bool found = false;
  // An answer may only use payload types from the offer, with the offer's meaning.
  for (const auto& c : answered) {
    for (const auto& ours : o.video_codecs) {
      if (c.payload_type != ours.payload_type || !codec_matches(ours, c)) continue;
      // Our CodecSpec is kept, so the pipeline uses our name, clock rate and fmtp under the
      // payload type both sides share.
      v.codec = ours;
      v.nack = o.features.nack && has_feedback(c, "nack", "");
      v.pli = o.features.pli && has_feedback(c, "nack", "pli");
      v.fir = o.features.fir && has_feedback(c, "ccm", "fir");
      v.transport_cc = o.features.transport_cc && has_feedback(c, "transport-cc", "");
      found = true;
      break;
    }
    if (found) break;
  }
  if (!found) return SdpError{"answer accepted none of the offered video codecs"};
  if (o.features.flexfec) {
    // FlexFEC counts only under our fixed payload type with the flexfec-03 name; if several
    // entries qualify, the last one is taken.
    for (const auto& c : answered)
      if (c.payload_type == kFlexfecPayloadType && tokens::iequals(c.name, "flexfec-03")) v.fec_payload_type = c.payload_type;
  }
  const Direction dir = direction(answer, index);
  // Directions are the answerer's: its recvonly means we may send. Example: an answer of recvonly
  // gives send true (when o.send is set) and receive false.
  v.send = o.send && (dir == Direction::recvonly || dir == Direction::sendrecv);
  v.receive = o.receive_video && (dir == Direction::sendonly || dir == Direction::sendrecv);
  builder::read_extensions(m, o.features, v);
  // The transport-cc extension id is kept only when transport-cc feedback was agreed, so the two
  // are on or off together.
  if (!v.transport_cc) v.twcc_ext.reset();
  if (v.send) {
    v.local_ssrc = o.send->ssrc;
    if (v.fec_payload_type) v.local_fec_ssrc = o.send->fec_ssrc;
  }
  if (v.receive) builder::read_remote_ssrcs(m, v);
  return v;
}

}  // namespace

std::variant<Negotiated, SdpError> read_answer(const SessionDescription& offer, const OfferOptions& o,
                                               const SessionDescription& answer) {
  // Offer and answer sections are paired by index, so their counts must be equal.
  if (answer.media.size() != offer.media.size())
    return SdpError{fmt::format("answer has {} media sections, the offer {}", answer.media.size(), offer.media.size())};
  Negotiated n;
  bool transport_checked = false;
  for (size_t i = 0; i < answer.media.size(); ++i) {
    const MediaSection& m = answer.media[i];
    // A section without a mid is named by its index, e.g. "0" for the first.
    const std::string offered_mid = std::string(mid(offer.media[i]).value_or(std::to_string(i)));
    if (auto answered_mid = mid(m); answered_mid && *answered_mid != offered_mid)
      return SdpError{fmt::format("answer section {} has mid {}, the offer {}", i, *answered_mid, offered_mid)};
    // Rejected sections are skipped before the kind check, so a rejected answer section may carry
    // any kind.
    if (m.rejected()) continue;
    if (m.kind != offer.media[i].kind) return SdpError{fmt::format("answer section {} changed its media kind", i)};
    // ICE credentials, a fingerprint and an active or passive setup are checked only on the first
    // section that is not rejected.
    if (!transport_checked) {
      if (!ice_credentials(answer, i)) return SdpError{"answer has no ICE credentials"};
      if (fingerprints(answer, i).empty()) return SdpError{"answer has no DTLS fingerprint"};
      auto s = setup(answer, i);
      if (s != Setup::active && s != Setup::passive) return SdpError{"answer must set a=setup to active or passive"};
      transport_checked = true;
    }
    // Only the first video section and the first application section are read; later sections of
    // the same kind are ignored.
    if (m.kind == "video" && o.video && !n.video) {
      auto v = read_video(answer, i, o, offered_mid);
      if (auto* e = std::get_if<SdpError>(&v)) return *e;
      n.video = std::get<NegotiatedVideo>(std::move(v));
    } else if (m.kind == "application" && o.data_channel && !n.data) {
      NegotiatedData data;
      data.mid = offered_mid;
      // Absent attributes fall back to port 5000 and the 65536-byte default.
      data.remote_sctp_port = sctp_port(m).value_or(kSctpPort);
      data.remote_max_message_size = max_message_size(m).value_or(65536);
      n.data = data;
    }
  }
  return n;
}

}  // namespace molvex_platform::webrtc::sdp
