#pragma once
// The offer/answer side of a connection: builds our descriptions, takes the peer's, and answers the
// questions the transports ask once both are known (ICE role and credentials, DTLS role, whether a
// peer certificate matches a fingerprint of the remote description, what media was agreed).
// One offer and one answer per connection: no renegotiation. Network thread only.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/webrtc/config.hpp"
#include "platform/webrtc/impl/dtls_transport.hpp"
#include "platform/webrtc/impl/ice_transport.hpp"
#include "platform/webrtc/sdp/offer_answer.hpp"
#include "platform/webrtc/session.hpp"
#include "platform/webrtc/track.hpp"

namespace molvex_platform::webrtc {

class Negotiation {
 public:
  Negotiation(MediaConfig media, std::string local_fingerprint);

  void set_local_ice(const IceCredentials& credentials) { local_ice_ = credentials; }
  // Our outgoing video; before the offer or answer.
  void set_video_send(const sdp::LocalVideoSend& send) { send_ = send; }

  std::variant<Description, RtcError> create_offer();
  std::variant<Description, RtcError> create_answer();
  std::optional<RtcError> set_local(const Description& description);
  std::optional<RtcError> set_remote(const Description& description);

  bool has_remote() const { return remote_.has_value(); }
  bool complete() const { return local_.has_value() && remote_.has_value() && negotiated_.has_value(); }
  bool is_offerer() const { return offerer_; }
  std::optional<Description> local_description() const { return local_text_; }
  std::optional<Description> remote_description() const { return remote_text_; }

  // Valid once complete().
  DtlsRole dtls_role() const { return dtls_role_; }
  const sdp::Negotiated& negotiated() const { return *negotiated_; }
  // Valid once the remote description is set.
  IceCredentials remote_ice() const;
  std::vector<std::string> remote_candidates() const;  // written inside the remote description
  bool remote_end_of_candidates() const;
  // The section local candidates are reported for: the first one of the BUNDLE group (a rejected
  // section, such as a browser's audio we do not take, never carries the transport).
  struct CandidateTarget {
    std::string mid;
    int mline_index = 0;
  };
  CandidateTarget candidate_target() const;
  // True when `fingerprint` equals a sha-256 fingerprint of the remote description, read from the
  // same parse the application checked.
  bool matches_remote_fingerprint(std::string_view fingerprint) const;

 private:
  sdp::LocalTransport local_transport() const;
  sdp::OfferOptions offer_options() const;
  sdp::AnswerOptions answer_options() const;
  std::optional<RtcError> finish();

  MediaConfig media_;
  std::string local_fingerprint_;
  std::string session_id_;
  IceCredentials local_ice_;
  std::optional<sdp::LocalVideoSend> send_;
  bool offerer_ = false;
  std::optional<sdp::SessionDescription> created_;  // our last offer or answer, not yet applied
  std::optional<sdp::Negotiated> created_negotiated_;
  std::optional<sdp::SessionDescription> local_;
  std::optional<sdp::SessionDescription> remote_;
  std::optional<Description> local_text_, remote_text_;
  std::optional<sdp::Negotiated> negotiated_;
  DtlsRole dtls_role_ = DtlsRole::client;
};

}  // namespace molvex_platform::webrtc
