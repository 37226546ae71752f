/*
 * Converts ICE candidates to and from the JSON of "ice" peer messages. Reading keeps only string
 * fields and non-negative integer m-line indexes; writing always produces all four keys, with null
 * for each absent optional field.
 */
#include "signal/rtc/ice_candidate.hpp"

namespace molvex_signal::rtc {
namespace {

std::optional<std::string> optional_string(const nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  // A missing key and a non-string value both read as absent, so a number in "sdpMid" is dropped.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<IceCandidateInit> candidate_from_json(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  IceCandidateInit init;
  init.candidate = optional_string(value, "candidate").value_or("");
  // A missing or non-string candidate becomes "" here and is refused with an empty one.
  if (init.candidate.empty()) return std::nullopt;
  init.sdp_mid = optional_string(value, "sdpMid");
  init.username_fragment = optional_string(value, "usernameFragment");
  if (auto it = value.find("sdpMLineIndex"); it != value.end()) {
    // Integers only: JSON 0.5, -1, "0" and 1.0 (a float to the parser) leave the index absent.
    if (it->is_number_unsigned()) {
      // Only the low 16 bits survive: 65537 becomes 1.
      init.sdp_mline_index = static_cast<uint16_t>(it->get<uint64_t>() & 0xffffu);
    } else if (it->is_number_integer() && it->get<int64_t>() >= 0) {
      init.sdp_mline_index = static_cast<uint16_t>(static_cast<uint64_t>(it->get<int64_t>()) & 0xffffu);
    }
  }
  return init;
}

std::optional<nlohmann::ordered_json> candidate_to_json(const IceCandidateInit& c) {
  if (c.candidate.empty()) return std::nullopt;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["candidate"] = c.candidate;
  // Absent fields are written as null, not omitted, so the key set is always the same.
  j["sdpMid"] = c.sdp_mid ? nlohmann::ordered_json(*c.sdp_mid) : nlohmann::ordered_json(nullptr);
  j["sdpMLineIndex"] =
      c.sdp_mline_index ? nlohmann::ordered_json(*c.sdp_mline_index) : nlohmann::ordered_json(nullptr);
  j["usernameFragment"] =
      c.username_fragment ? nlohmann::ordered_json(*c.username_fragment) : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace molvex_signal::rtc
