#pragma once
// MACs over the DTLS fingerprints an SDP announces, keyed with the session key, so a relay that
// swaps the certificates in an offer or answer is detected.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/auth/auth_mode.hpp"

namespace molvex_core::auth {

// The distinct "a=fingerprint:" entries of the SDP as "{algorithm lower-case} {VALUE UPPER-CASE}",
// in ascending byte order, joined with ","; "" when it announces none. A line is taken only when it
// reads exactly: "a=fingerprint:" at its very start, an algorithm of [-0-9A-Za-z], whitespace
// (which may span line breaks), a value of [:0-9A-Fa-f], then nothing but whitespace up to the
// next line break (LF, CR, U+2028 or U+2029); whitespace is the ECMAScript set, as the page sees it.
std::string sdp_fingerprints(std::string_view sdp);

// HMAC of "{label}|{type}|{fingerprint list}" under the key, where type is "offer" or "answer";
// nothing when the SDP has no fingerprint.
std::optional<std::string> fingerprint_mac(const SessionKey& key, std::string_view type, std::string_view sdp);

// False when no MAC can be made (no fingerprint) or the received hex text differs from it.
bool verify_fingerprint_mac(const SessionKey& key, std::string_view type, std::string_view sdp,
                            std::string_view received);

// The SDP text of a description: the value itself when it is a string, its "sdp" member when it
// is an object (and "" when that member is not a string), "" otherwise.
std::string json_extract_sdp(const nlohmann::ordered_json* value);

}  // namespace molvex_core::auth
