/*
 * Builds the shared pieces of our offers and answers on the description model: the session header,
 * the per-section transport lines, one codec's rtpmap, rtcp-fb and fmtp lines, our track's ssrc
 * lines, the data-channel section and a rejected section. Each add_ function appends attributes to
 * the section, so the order of the caller's calls is the order the lines are written. The second
 * block reads the answer side back: the peer's SSRCs and the negotiated extension ids, written
 * into a NegotiatedVideo.
 */
#include "section_builder.hpp"

#include <fmt/format.h>

namespace molvex_platform::webrtc::sdp::builder {

// An empty session_id becomes "0" so the written o= line still has the six fields the parser
// demands.
SessionDescription session_header(const LocalTransport& transport) {
  SessionDescription d;
  d.origin.session_id = transport.session_id.empty() ? "0" : transport.session_id;
  return d;
}

void add_transport(MediaSection& m, const LocalTransport& t, Setup setup, std::string_view mid) {
  // Every section repeats the same ICE credentials and fingerprint from the one LocalTransport,
  // with a placeholder connection address.
  m.connection = "IN IP4 0.0.0.0";
  m.add("ice-ufrag", t.ice_ufrag);
  m.add("ice-pwd", t.ice_pwd);
  m.add("ice-options", "trickle");
  m.add("fingerprint", "sha-256 " + t.fingerprint_sha256);
  m.add("setup", std::string(to_string(setup)));
  m.add("mid", std::string(mid));
}

bool feature_on(const VideoFeatures& f, std::string_view type, std::string_view param) {
  // A bare "nack" follows f.nack and "nack pli" follows f.pli; any other nack or ccm parameter is
  // off, so ("ccm", "fir") is on only with f.fir and an unknown type such as "goog-remb" is always
  // off.
  if (type == "nack") return param.empty() ? f.nack : (param == "pli" && f.pli);
  if (type == "ccm") return param == "fir" && f.fir;
  if (type == "transport-cc") return f.transport_cc;
  return false;
}

void add_codec(MediaSection& m, const CodecSpec& codec, uint8_t pt, const VideoFeatures& features,
               bool with_feedback) {
  m.formats.push_back(std::to_string(pt));
  // The payload type is also listed on the m= line; for pt 102, H264 and 90000 this writes "102
  // H264/90000", with no channel count.
  m.add("rtpmap", fmt::format("{} {}/{}", pt, codec.name, codec.clock_rate));
  if (with_feedback) {
    for (const auto& fb : kVideoFeedback) {
      if (!feature_on(features, fb.type, fb.param)) continue;
      // Only feedback that feature_on allows is written, and only when with_feedback is set.
      m.add("rtcp-fb", fb.param.empty() ? fmt::format("{} {}", pt, fb.type) : fmt::format("{} {} {}", pt, fb.type, fb.param));
    }
  }
  // The fmtp line is written only when the codec has parameter text.
  if (!codec.fmtp.empty()) m.add("fmtp", fmt::format("{} {}", pt, codec.fmtp));
}

void add_track(MediaSection& m, const LocalVideoSend& send, bool with_fec) {
  const std::string msid = fmt::format("{} {}", send.stream_id, send.track_id);
  // The group lists the media SSRC before the FEC SSRC, the order read_remote_ssrcs takes them
  // back in; a fec_ssrc of 0 means no FEC stream and no group.
  if (with_fec && send.fec_ssrc != 0) m.add("ssrc-group", fmt::format("FEC-FR {} {}", send.ssrc, send.fec_ssrc));
  m.add("ssrc", fmt::format("{} cname:{}", send.ssrc, send.cname));
  m.add("ssrc", fmt::format("{} msid:{}", send.ssrc, msid));
  if (with_fec && send.fec_ssrc != 0) {
    // The FEC stream carries the same cname and msid as the media stream.
    m.add("ssrc", fmt::format("{} cname:{}", send.fec_ssrc, send.cname));
    m.add("ssrc", fmt::format("{} msid:{}", send.fec_ssrc, msid));
  }
}

MediaSection data_section(const LocalTransport& transport, Setup setup, std::string_view mid) {
  MediaSection m;
  m.kind = "application";
  m.protocol = "UDP/DTLS/SCTP";
  m.formats = {"webrtc-datachannel"};
  add_transport(m, transport, setup, mid);
  // The SCTP port and message size come from constants, not from the transport.
  m.add("sctp-port", std::to_string(kSctpPort));
  m.add("max-message-size", std::to_string(kMaxMessageSize));
  return m;
}

MediaSection rejected(const MediaSection& offered, std::string_view mid) {
  MediaSection m;
  m.kind = offered.kind;
  // Port 0 marks the section as rejected; kind and protocol are copied from the offer, and only
  // the first format is kept so the m= line still lists one.
  m.port = 0;
  m.protocol = offered.protocol;
  if (!offered.formats.empty()) m.formats.push_back(offered.formats.front());
  m.connection = "IN IP4 0.0.0.0";
  // Only the mid is added, so the answer still names the offered section without any transport.
  m.add("mid", std::string(mid));
  return m;
}

}  // namespace molvex_platform::webrtc::sdp::builder

namespace molvex_platform::webrtc::sdp::builder {

// Precedence: a FEC-FR group of exactly two SSRCs (media, then FEC), else the first SSRC of the
// first FID group, else the first a=ssrc. With "FID 1 2" and "FEC-FR 1 3" the result is remote 1
// and FEC 3, since FEC-FR is searched first; with nothing found, video is left unchanged.
void read_remote_ssrcs(const MediaSection& m, NegotiatedVideo& video) {
  for (const auto& g : ssrc_groups(m)) {
    if (g.ssrcs.size() == 2 && g.semantics == "FEC-FR") {
      video.remote_ssrc = g.ssrcs[0];
      video.remote_fec_ssrc = g.ssrcs[1];
      return;
    }
  }
  for (const auto& g : ssrc_groups(m)) {
    if (!g.ssrcs.empty() && g.semantics == "FID") {
      video.remote_ssrc = g.ssrcs[0];
      return;
    }
  }
  auto all = ssrcs(m);
  if (!all.empty()) video.remote_ssrc = all.front();
}

void read_extensions(const MediaSection& m, const VideoFeatures& features, NegotiatedVideo& video) {
  // The first extmap for each URI wins because an id already set is kept; transport-wide cc is
  // taken only when our features enable it, and extmaps already limits ids to 255 so the uint8_t
  // cast keeps the value.
  for (const auto& e : extmaps(m)) {
    if (e.uri == ext_uri::kMid && !video.mid_ext) video.mid_ext = uint8_t(e.id);
    if (e.uri == ext_uri::kTransportWideCc && features.transport_cc && !video.twcc_ext) video.twcc_ext = uint8_t(e.id);
  }
}

}  // namespace molvex_platform::webrtc::sdp::builder
