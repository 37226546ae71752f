#pragma once
// Lines every section of our descriptions shares, and the video codec block.
#include "platform/webrtc/sdp/features.hpp"
#include "platform/webrtc/sdp/offer_answer.hpp"
#include "platform/webrtc/sdp/section_reader.hpp"
#include "platform/webrtc/sdp/session_description.hpp"

namespace molvex_platform::webrtc::sdp::builder {

SessionDescription session_header(const LocalTransport& transport);
void add_transport(MediaSection& m, const LocalTransport& transport, Setup setup, std::string_view mid);
// rtpmap, rtcp-fb (per `features`) and fmtp for one codec.
void add_codec(MediaSection& m, const CodecSpec& codec, uint8_t pt, const VideoFeatures& features, bool with_feedback);
// msid, ssrc-group FEC-FR and ssrc lines of our track.
void add_track(MediaSection& m, const LocalVideoSend& send, bool with_fec);
MediaSection data_section(const LocalTransport& transport, Setup setup, std::string_view mid);
MediaSection rejected(const MediaSection& offered, std::string_view mid);
bool feature_on(const VideoFeatures& f, std::string_view type, std::string_view param);

}  // namespace molvex_platform::webrtc::sdp::builder

namespace molvex_platform::webrtc::sdp::builder {
// The peer's media and FlexFEC SSRCs from its ssrc-group or a=ssrc lines.
void read_remote_ssrcs(const MediaSection& m, NegotiatedVideo& video);
// Negotiated extension ids (mid, transport-wide cc) from the extmaps of the agreed section.
void read_extensions(const MediaSection& m, const VideoFeatures& features, NegotiatedVideo& video);
}  // namespace molvex_platform::webrtc::sdp::builder
