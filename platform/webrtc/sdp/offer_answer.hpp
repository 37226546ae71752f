#pragma once
// Our offers and answers, and what an exchange agreed. One offer and one answer per connection:
// no renegotiation, one BUNDLE transport, rtcp-mux.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/webrtc/sdp/features.hpp"
#include "platform/webrtc/sdp/sdp_parser.hpp"
#include "platform/webrtc/sdp/session_description.hpp"

namespace molvex_platform::webrtc::sdp {

struct LocalTransport {
  std::string session_id = "0";  // o= line; a decimal number, random per connection
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint_sha256;  // "AB:CD:...": upper-case hex of the certificate's SHA-256
};

struct LocalVideoSend {
  uint32_t ssrc = 0;
  uint32_t fec_ssrc = 0;  // used only when FlexFEC is negotiated
  std::string cname;
  std::string stream_id;
  std::string track_id;
};

struct OfferOptions {
  LocalTransport transport;
  bool video = false;
  std::vector<CodecSpec> video_codecs;  // offered with their own payload types, in this order
  VideoFeatures features;
  std::optional<LocalVideoSend> send;   // our video track
  bool receive_video = false;
  bool data_channel = true;
};

struct AnswerOptions {
  LocalTransport transport;
  std::vector<CodecSpec> video_codecs;  // registered codecs in preference order; numbers ignored
  VideoFeatures features;
  std::optional<LocalVideoSend> send;
  bool receive_video = true;
  bool data_channel = true;
};

struct Negotiated {
  std::optional<NegotiatedVideo> video;
  std::optional<NegotiatedData> data;
};

struct AnswerResult {
  SessionDescription answer;
  Negotiated negotiated;
};

// Video mid "0" (when offered) then the data channel's; setup actpass.
SessionDescription make_offer(const OfferOptions& options);

// Accepts the first video section with a codec we registered (keeping the offer's payload types)
// and the first data-channel section; rejects every other section with port 0. setup active,
// unless the offerer insists on being active. Fails only when the offer lacks what any
// connection needs (ICE credentials, a fingerprint, a usable setup).
std::variant<AnswerResult, SdpError> make_answer(const SessionDescription& offer, const AnswerOptions& options);

// The offerer's reading of the answer it received to `offer` (made from `options`).
std::variant<Negotiated, SdpError> read_answer(const SessionDescription& offer, const OfferOptions& options,
                                               const SessionDescription& answer);

}  // namespace molvex_platform::webrtc::sdp
