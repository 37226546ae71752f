#pragma once
// ICE candidates between the peer connection and the JSON carried in "ice" peer messages:
// {"candidate", "sdpMid", "sdpMLineIndex", "usernameFragment"}.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace molvex_signal::rtc {

struct IceCandidateInit {
  std::string candidate;  // "candidate:..." (an empty one means end-of-candidates to the stack)
  std::optional<std::string> sdp_mid;
  std::optional<uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

// Nothing for a non-object or an empty candidate. Wrongly typed optional fields are left absent;
// a non-negative integer m-line index keeps its low 16 bits.
std::optional<IceCandidateInit> candidate_from_json(const nlohmann::ordered_json& value);

// All four keys, in order, null for each absent optional field; nothing for an empty candidate
// (the end of gathering is not a candidate).
std::optional<nlohmann::ordered_json> candidate_to_json(const IceCandidateInit& candidate);

}  // namespace molvex_signal::rtc
