/*
 * Runs one offer/answer exchange. create_offer or create_answer builds a description and keeps it
 * in created_; set_local accepts only that exact text and moves it to local_, and set_remote
 * parses, checks and stores the peer's. The agreed media comes from make_answer on the answering
 * side and from read_answer on the offering side. Once both descriptions are set, finish derives
 * the DTLS role from the answer's a=setup, and the remote queries read the parsed remote
 * description, taking the transport from its first media section.
 */
#include "platform/webrtc/impl/negotiation.hpp"

#include <openssl/rand.h>

#include <cstdint>

#include "core/base/text.hpp"
#include "platform/webrtc/sdp/sdp_parser.hpp"
#include "platform/webrtc/sdp/sdp_writer.hpp"
#include "platform/webrtc/sdp/section_reader.hpp"

namespace molvex_platform::webrtc {
namespace {

// Reads 64 random bits and shifts right by two, so the result is below 2^62; for example, all bits
// set gives 4611686018427387903.
std::string random_session_id() {
  std::uint64_t value = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
  return std::to_string(value >> 2);  // positive and within 63 bits, as RFC 8866 o= asks
}

}  // namespace

// The session id is drawn once here, and every description built through local_transport carries
// it.
Negotiation::Negotiation(MediaConfig media, std::string local_fingerprint)
    : media_(std::move(media)), local_fingerprint_(std::move(local_fingerprint)), session_id_(random_session_id()) {}

sdp::LocalTransport Negotiation::local_transport() const {
  return {session_id_, local_ice_.ufrag, local_ice_.pwd, local_fingerprint_};
}

sdp::OfferOptions Negotiation::offer_options() const {
  sdp::OfferOptions o;
  o.transport = local_transport();
  // The offer asks for video when we send, when we want to receive, or both.
  o.video = send_.has_value() || media_.receive_video;
  o.video_codecs = media_.video_codecs;
  o.features = media_.video_features;
  o.send = send_;
  o.receive_video = media_.receive_video;
  o.data_channel = media_.data_channel;
  return o;
}

// Unlike offer_options there is no video flag: the answer is built against the remote offer passed
// to make_answer.
sdp::AnswerOptions Negotiation::answer_options() const {
  sdp::AnswerOptions o;
  o.transport = local_transport();
  o.video_codecs = media_.video_codecs;
  o.features = media_.video_features;
  o.send = send_;
  o.receive_video = media_.receive_video;
  o.data_channel = media_.data_channel;
  return o;
}

std::variant<Description, RtcError> Negotiation::create_offer() {
  // Calling this again before set_local is allowed and replaces created_, so only the latest offer
  // text can then be applied.
  if (remote_ || local_) return RtcError{"an offer can only be made once, before any description is set"};
  auto offer = sdp::make_offer(offer_options());
  Description out{DescriptionType::offer, sdp::write_sdp(offer)};
  created_ = std::move(offer);
  // An offer has no agreed result yet; the offering side gets it from read_answer in set_remote.
  created_negotiated_.reset();
  return out;
}

std::variant<Description, RtcError> Negotiation::create_answer() {
  if (!remote_ || offerer_) return RtcError{"no remote offer to answer"};
  if (local_) return RtcError{"the answer is already set"};
  auto result = sdp::make_answer(*remote_, answer_options());
  if (auto* error = std::get_if<sdp::SdpError>(&result)) return RtcError{error->text};
  auto& answer = std::get<sdp::AnswerResult>(result);
  Description out{DescriptionType::answer, sdp::write_sdp(answer.answer)};
  created_ = std::move(answer.answer);
  created_negotiated_ = std::move(answer.negotiated);
  return out;
}

std::optional<RtcError> Negotiation::set_local(const Description& description) {
  if (local_) return RtcError{"the local description is already set"};
  bool is_offer = description.type == DescriptionType::offer;
  // A local offer needs no remote description, and a local answer needs one. For example, with a
  // remote offer set, a local offer gives the first error.
  if (is_offer == remote_.has_value()) {
    return RtcError{is_offer ? "cannot set a local offer after a remote one" : "no remote offer to answer"};
  }
  // We apply what we created: munged descriptions are not supported, and a text that differs from
  // ours would announce credentials or codecs we do not use.
  if (!created_ || sdp::write_sdp(*created_) != description.sdp) {
    return RtcError{"the local description must be the one this connection created"};
  }
  // A moved-from optional stays engaged, so created_ is reset explicitly and a stale copy cannot
  // be applied later.
  local_ = std::move(created_);
  created_.reset();
  local_text_ = description;
  offerer_ = is_offer;
  // The answering side already has the agreed media from create_answer; the offering side fills
  // negotiated_ in set_remote.
  if (!is_offer) negotiated_ = std::move(created_negotiated_);
  return finish();
}

std::optional<RtcError> Negotiation::set_remote(const Description& description) {
  if (remote_) return RtcError{"the remote description is already set"};
  bool is_offer = description.type == DescriptionType::offer;
  // Order rules: a remote offer only before any local description, and a remote answer only after
  // our local offer.
  if (is_offer && local_) return RtcError{"cannot take a remote offer after a local one"};
  if (!is_offer && !local_) return RtcError{"no local offer for this answer"};
  auto parsed = sdp::parse_sdp(description.sdp);
  if (auto* error = std::get_if<sdp::SdpError>(&parsed)) return RtcError{error->text};
  auto& remote = std::get<sdp::SessionDescription>(parsed);
  if (remote.media.empty()) return RtcError{"the remote description has no media section"};
  // Credentials and fingerprints are read from the description's first section (index 0), the same
  // one remote_ice and remote_candidates use.
  if (!sdp::ice_credentials(remote, 0)) return RtcError{"the remote description has no ICE credentials"};
  if (sdp::all_fingerprints(remote).empty()) return RtcError{"the remote description has no DTLS fingerprint"};
  if (!is_offer) {
    // The options are rebuilt from send_ and media_, so they match the ones the offer was made
    // with only if set_video_send was not called in between.
    auto result = sdp::read_answer(*local_, offer_options(), remote);
    if (auto* error = std::get_if<sdp::SdpError>(&result)) return RtcError{error->text};
    negotiated_ = std::get<sdp::Negotiated>(std::move(result));
  }
  // Nothing is stored before every check has passed, so a failed set_remote leaves this object
  // unchanged and can be retried.
  remote_ = std::move(remote);
  remote_text_ = description;
  return finish();
}

std::optional<RtcError> Negotiation::finish() {
  // Returns no error in either case; the DTLS role is only worked out once both sides are known.
  if (!local_ || !remote_) return std::nullopt;
  // The answerer's a=setup decides: active is the DTLS client.
  const sdp::SessionDescription& answer = offerer_ ? *remote_ : *local_;
  // A missing a=setup counts as active. For example, we offered and the answer says active: true
  // != true gives server. We answered with active: false != true gives client.
  auto answer_setup = sdp::setup(answer, 0).value_or(sdp::Setup::active);
  bool answerer_is_client = answer_setup == sdp::Setup::active;
  dtls_role_ = (offerer_ != answerer_is_client) ? DtlsRole::client : DtlsRole::server;
  return std::nullopt;
}

IceCredentials Negotiation::remote_ice() const {
  if (!remote_) return {};
  // Without a remote description or its credentials, empty credentials are returned.
  auto credentials = sdp::ice_credentials(*remote_, 0);
  if (!credentials) return {};
  return {credentials->ufrag, credentials->pwd};
}

std::vector<std::string> Negotiation::remote_candidates() const {
  if (!remote_) return {};
  // set_remote refuses a description with no media, so front() exists whenever remote_ is set.
  return sdp::candidates(remote_->media.front());  // BUNDLE: the first section carries the transport
}

bool Negotiation::remote_end_of_candidates() const {
  return remote_ && remote_->media.front().has("end-of-candidates");
}

Negotiation::CandidateTarget Negotiation::candidate_target() const {
  // Prefers our own description. For example, with BUNDLE "1 2" and sections mid 0 (rejected
  // audio), 1, 2, the result is {"1", 1}. Without BUNDLE, it is the first section that is not
  // rejected, using its index as the mid when it has none.
  const auto& desc = local_ ? local_ : remote_;
  if (!desc || desc->media.empty()) return {"0", 0};
  auto bundle = sdp::bundle_mids(*desc);
  for (std::size_t i = 0; i < desc->media.size(); ++i) {
    const auto& section = desc->media[i];
    auto mid = sdp::mid(section);
    bool first_bundled = mid && !bundle.empty() && *mid == bundle.front();
    if (first_bundled || (bundle.empty() && !section.rejected())) {
      return {mid ? std::string(*mid) : std::to_string(i), static_cast<int>(i)};
    }
  }
  // Reached when no section qualified: falls back to the first section, or "0" when it has no mid.
  auto mid = sdp::mid(desc->media.front());
  return {mid ? std::string(*mid) : "0", 0};
}

bool Negotiation::matches_remote_fingerprint(std::string_view fingerprint) const {
  if (!remote_) return false;
  // Only sha-256 entries count, and both the algorithm name and the value are compared ignoring
  // ASCII case, so upper- and lower-case hex match.
  for (const auto& f : sdp::all_fingerprints(*remote_)) {
    if (molvex_core::ascii_equals_nocase(f.algorithm, "sha-256") && molvex_core::ascii_equals_nocase(f.value, fingerprint)) return true;
  }
  return false;
}

}  // namespace molvex_platform::webrtc
