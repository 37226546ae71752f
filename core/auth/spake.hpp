#pragma once
// SPAKE2 over RFC 3526 group 14 with explicit key confirmation both ways.
//   host:   Y = g^y * N^w              (host_challenge_value)
//   viewer: X = g^x * M^w, K = (Y / N^w)^x, key, tag  (viewer_auth_value)
//   host:   K = (X / M^w)^y, checks the tag, answers its own  (host_verify_auth, host_confirm_tag)
//   viewer: keeps the key only when the host's tag matches  (select_key_by_host_confirm)
// Bad peer input (invalid elements, missing or non-string entries, malformed tags) never raises:
// the mode concerned simply does not match.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/auth/auth_mode.hpp"
#include "core/auth/big_uint.hpp"
#include "core/auth/random.hpp"

namespace molvex_core::auth {

// Both ends hash the same context: the challenge nonce and the two device IDs. A device without
// an ID yet puts "" in its place.
struct TranscriptContext {
  std::string nonce;
  std::string host_id;
  std::string viewer_id;
};

// Host side, one per offered mode, kept until the viewer's answer arrives; each used once.
struct ChallengeSecret {
  std::string secret;  // as configured, before normalisation
  BigUint y;           // random scalar
  BigUint w;           // password scalar
  BigUint element_y;   // Y
  AuthMode mode = AuthMode::temp;
};

struct HostChallenge {
  ChallengeSecret secret;
  std::string y_text;  // biguint_hex512(Y), sent in the challenge's "ys"
};

// Viewer side, one per answered mode.
struct AuthCandidate {
  AuthMode mode = AuthMode::temp;
  SessionKey key{};
};

struct ViewerAuth {
  std::string x_text;  // biguint_hex512(X), sent in "xs"
  std::string tag;     // sent in "tags"
  AuthCandidate candidate;
};

struct VerifiedAuth {
  std::string secret;  // the matching ChallengeSecret's text
  SessionKey key{};
  AuthMode mode = AuthMode::temp;
};

// temp: every whitespace character removed, the rest fully upper-cased ("ab cd" → "ABCD");
// fixed: trimmed only, inner blanks and letter case kept.
std::string normalize_secret(AuthMode mode, std::string_view secret);

// SHA-512 of "{password label}|{mode}|{normalised secret}" reduced mod q.
BigUint password_scalar(AuthMode mode, std::string_view secret);

// 40 random bytes reduced mod q, drawn again while the result is 0 or 1.
BigUint random_scalar(const RandomSource& random = system_random());

// SHA-256 of the "|"-joined transcript: label, mode, nonce, host ID, viewer ID, X, Y, K (each as
// 512 hex digits) and w (hex, no padding). X is always the viewer's element, Y the host's.
SessionKey spake_session_key(const TranscriptContext& context, AuthMode mode, const BigUint& x,
                             const BigUint& y, const BigUint& k, const BigUint& w);

HostChallenge host_challenge_value(AuthMode mode, std::string_view secret,
                                   const RandomSource& random = system_random());

// Nothing when y_text is not a valid group element.
std::optional<ViewerAuth> viewer_auth_value(AuthMode mode, std::string_view secret, std::string_view y_text,
                                            const TranscriptContext& context,
                                            const RandomSource& random = system_random());

// xs and tags are the "xs" and "tags" members of the viewer's "auth" (nullptr when absent). Every
// mode with a record and a valid X is computed, so the time does not tell which one matched; the
// first match in mode order wins.
std::optional<VerifiedAuth> host_verify_auth(std::span<const ChallengeSecret> secrets,
                                             const nlohmann::ordered_json* xs,
                                             const nlohmann::ordered_json* tags,
                                             const TranscriptContext& context);

// The viewer's tag for a key (what host_verify_auth expects).
std::string viewer_confirm_tag(const SessionKey& key);
// The host's answering tag, sent as "confirm".
std::string host_confirm_tag(const SessionKey& key);

// via must be exactly "temp" or "fixed"; the first candidate of that mode is checked against
// confirm and no other is tried.
std::optional<SessionKey> select_key_by_host_confirm(std::span<const AuthCandidate> candidates,
                                                     std::string_view via, std::string_view confirm);
// The same for the raw "via" and "confirm" members (nullptr when absent); non-strings give nothing.
std::optional<SessionKey> select_key_by_host_confirm(std::span<const AuthCandidate> candidates,
                                                     const nlohmann::ordered_json* via,
                                                     const nlohmann::ordered_json* confirm);

}  // namespace molvex_core::auth
