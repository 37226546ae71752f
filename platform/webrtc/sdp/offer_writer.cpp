// make_offer: the description the offering side (the host) sends.
#include <fmt/format.h>

#include "platform/webrtc/sdp/offer_answer.hpp"
#include "section_builder.hpp"

namespace molvex_platform::webrtc::sdp {

namespace {

// A send track plus receive_video gives sendrecv; neither gives inactive.
Direction offer_direction(const OfferOptions& o) {
  if (o.send && o.receive_video) return Direction::sendrecv;
  if (o.send) return Direction::sendonly;
  if (o.receive_video) return Direction::recvonly;
  return Direction::inactive;
}

}  // namespace

SessionDescription make_offer(const OfferOptions& o) {
  SessionDescription d = builder::session_header(o.transport);
  std::vector<std::string> mids;
  if (o.video) {
    MediaSection m;
    m.kind = "video";
    m.protocol = "UDP/TLS/RTP/SAVPF";
    // Video always takes mid "0"; actpass leaves the DTLS role to the answerer.
    builder::add_transport(m, o.transport, Setup::actpass, "0");
    for (const auto& e : kVideoExtensions) {
      // The transport-wide cc extension is offered only with the matching feature, as its rtcp-fb
      // line is in add_codec.
      if (e.uri == ext_uri::kTransportWideCc && !o.features.transport_cc) continue;
      m.add("extmap", fmt::format("{} {}", e.id, e.uri));
    }
    m.add(std::string(to_string(offer_direction(o))));
    if (o.send) m.add("msid", fmt::format("{} {}", o.send->stream_id, o.send->track_id));
    m.add("rtcp-mux");
    m.add("rtcp-rsize");
    // Codecs keep their configured payload types; the FlexFEC codec follows them and gets no
    // feedback lines.
    for (const auto& c : o.video_codecs) builder::add_codec(m, c, c.payload_type, o.features, true);
    if (o.features.flexfec) {
      auto fec = flexfec_codec();
      builder::add_codec(m, fec, fec.payload_type, o.features, false);
    }
    // The FEC-FR group is written only when FlexFEC is configured.
    if (o.send) builder::add_track(m, *o.send, o.features.flexfec.has_value());
    d.media.push_back(std::move(m));
    mids.push_back("0");
  }
  if (o.data_channel) {
    // The data mid is the section index: "1" after a video section, "0" without one.
    std::string mid = std::to_string(d.media.size());
    d.media.push_back(builder::data_section(o.transport, Setup::actpass, mid));
    mids.push_back(mid);
  }
  std::string group = "BUNDLE";
  for (const auto& mid : mids) group += " " + mid;
  d.add("group", group);
  // The value begins with a blank, giving "a=msid-semantic: WMS", the form the parser keeps as
  // written.
  d.add("msid-semantic", o.send ? " WMS " + o.send->stream_id : std::string(" WMS"));
  return d;
}

}  // namespace molvex_platform::webrtc::sdp
