/*
 * Implements the password exchange between host and viewer over the group from spake_params. The
 * host draws y and publishes Y = g^y·N^w. The viewer, given Y, publishes X = g^x·M^w, derives k =
 * (Y·N^-w)^x and sends a confirm tag. The host recomputes k = (X·M^-w)^y for each mode it offered
 * and keeps the first mode whose tag matches. Both sides hash the same transcript into the session
 * key, and the viewer then picks its key by the host's confirm tag.
 */
#include "core/auth/spake.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>

#include "core/auth/hex.hpp"
#include "core/auth/impl/group_math.hpp"
#include "core/auth/labels.hpp"
#include "core/auth/spake_params.hpp"
#include "core/base/panic.hpp"
#include "core/base/text.hpp"

namespace molvex_core::auth {
namespace {

using detail::mul_mod_p;
using detail::pow_secret;

// q - w: raising to it divides by the base^w, since M and N have order q.
BigUint q_minus(const BigUint& w) {
  BigUint out;
  out.set_consttime();
  // w comes from mod_q and lies in 0 to q-1, so the difference lies in 1 to q.
  if (BN_sub(out.get(), spake_params().q.get(), w.get()) != 1) panic("BN_sub failed");
  return out;
}

// A JSON string member of a per-mode object, or nothing.
const std::string* mode_entry(const nlohmann::ordered_json* object, AuthMode mode) {
  // A missing object, a missing member or a non-string value all mean the mode was not sent.
  if (object == nullptr) return nullptr;
  const nlohmann::ordered_json* entry = json_member(*object, auth_mode_name(mode));
  if (entry == nullptr || !entry->is_string()) return nullptr;
  return &entry->get_ref<const std::string&>();
}

}  // namespace

std::string normalize_secret(AuthMode mode, std::string_view secret) {
  // Temp codes are stripped and upper-cased, so their case does not matter. Fixed passwords are
  // only trimmed and keep their case.
  if (mode == AuthMode::temp) return to_upper_full(strip_js_whitespace(secret));
  return trim_js_whitespace(secret);
}

BigUint password_scalar(AuthMode mode, std::string_view secret) {
  // Example: fixed password " pass " hashes "molvex-pw|fixed|pass"; the 64-byte SHA-512 digest is
  // then read as a big-endian integer and reduced mod q.
  std::string text = std::string(kLabelPassword) + "|" + std::string(auth_mode_name(mode)) + "|" +
                     normalize_secret(mode, secret);
  std::uint8_t digest[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  BigUint value = BigUint::from_bytes(digest);
  value.set_consttime();
  OPENSSL_cleanse(text.data(), text.size());
  OPENSSL_cleanse(digest, sizeof digest);
  return detail::mod_q(value);
}

BigUint random_scalar(const RandomSource& random) {
  for (;;) {
    // Forty fresh bytes are drawn each round and reduced mod q; the loop repeats only when the
    // scalar comes out as 0 or 1.
    std::vector<std::uint8_t> bytes = random_bytes(40, random);
    BigUint value = BigUint::from_bytes(bytes);
    value.set_consttime();
    OPENSSL_cleanse(bytes.data(), bytes.size());
    BigUint scalar = detail::mod_q(value);
    // 0 and 1 would make the element independent of the secret; the chance is about 2^-2046.
    if (!scalar.is_zero() && !BN_is_one(scalar.get())) return scalar;
  }
}

SessionKey spake_session_key(const TranscriptContext& context, AuthMode mode, const BigUint& x,
                             const BigUint& y, const BigUint& k, const BigUint& w) {
  std::string text;
  // Every field is followed by '|'. Both callers pass X before Y, and the keys would differ if one
  // side swapped them.
  for (std::string_view part : {kLabelTranscript, auth_mode_name(mode), std::string_view(context.nonce),
                                std::string_view(context.host_id), std::string_view(context.viewer_id)}) {
    text.append(part).push_back('|');
  }
  text.append(biguint_hex512(x)).push_back('|');
  text.append(biguint_hex512(y)).push_back('|');
  text.append(biguint_hex512(k)).push_back('|');
  // w enters the transcript unpadded through to_hex, while the group elements go through
  // biguint_hex512.
  text.append(w.to_hex());
  SessionKey key{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), key.data());
  OPENSSL_cleanse(text.data(), text.size());
  return key;
}

HostChallenge host_challenge_value(AuthMode mode, std::string_view secret, const RandomSource& random) {
  const SpakeParams& params = spake_params();
  HostChallenge out;
  out.secret.secret = std::string(secret);
  out.secret.mode = mode;
  out.secret.w = password_scalar(mode, secret);
  out.secret.y = random_scalar(random);
  // Y = g^y·N^w. The secret keeps the raw text, mode, w, y and Y for host_verify_auth.
  out.secret.element_y = mul_mod_p(pow_secret(params.g, out.secret.y), pow_secret(params.n, out.secret.w));
  out.y_text = biguint_hex512(out.secret.element_y);
  return out;
}

std::optional<ViewerAuth> viewer_auth_value(AuthMode mode, std::string_view secret, std::string_view y_text,
                                            const TranscriptContext& context, const RandomSource& random) {
  std::optional<BigUint> y = parse_group_element(y_text);
  // When parse_group_element rejects the Y text, no auth is produced and nothing is hashed.
  if (!y) return std::nullopt;
  const SpakeParams& params = spake_params();
  BigUint w = password_scalar(mode, secret);
  BigUint x = random_scalar(random);
  BigUint element_x = mul_mod_p(pow_secret(params.g, x), pow_secret(params.m, w));
  // N has order q, so Y·N^(q-w) = g^y and k = g^(xy), the same value the host derives.
  BigUint k = pow_secret(mul_mod_p(*y, pow_secret(params.n, q_minus(w))), x);
  ViewerAuth out;
  out.candidate.mode = mode;
  out.candidate.key = spake_session_key(context, mode, element_x, *y, k, w);
  out.tag = viewer_confirm_tag(out.candidate.key);
  out.x_text = biguint_hex512(element_x);
  return out;
}

std::optional<VerifiedAuth> host_verify_auth(std::span<const ChallengeSecret> secrets,
                                             const nlohmann::ordered_json* xs,
                                             const nlohmann::ordered_json* tags,
                                             const TranscriptContext& context) {
  const SpakeParams& params = spake_params();
  std::optional<VerifiedAuth> result;
  // The loop does not stop at a match: later modes are still computed but cannot replace the
  // result.
  for (AuthMode mode : kAuthModes) {
    auto record = std::find_if(secrets.begin(), secrets.end(),
                               [mode](const ChallengeSecret& s) { return s.mode == mode; });
    // A mode is skipped when the host did not offer it, or when the viewer's X for it is missing
    // or unparseable.
    if (record == secrets.end()) continue;
    const std::string* x_text = mode_entry(xs, mode);
    if (x_text == nullptr) continue;
    std::optional<BigUint> x = parse_group_element(*x_text);
    if (!x) continue;
    // This mirrors the viewer's step: X·M^(q-w) = g^x, raised to y, gives g^(xy).
    BigUint k = pow_secret(mul_mod_p(*x, pow_secret(params.m, q_minus(record->w))), record->y);
    SessionKey key = spake_session_key(context, mode, *x, record->element_y, k, record->w);
    const std::string* tag = mode_entry(tags, mode);
    // A missing tag counts as no match.
    bool matched = tag != nullptr && hex_ct_eq(*tag, viewer_confirm_tag(key));
    if (matched && !result) result = VerifiedAuth{record->secret, key, mode};
  }
  return result;
}

std::string viewer_confirm_tag(const SessionKey& key) { return hmac_sha256_hex(key, kLabelViewerConfirm); }

std::string host_confirm_tag(const SessionKey& key) { return hmac_sha256_hex(key, kLabelHostConfirm); }

std::optional<SessionKey> select_key_by_host_confirm(std::span<const AuthCandidate> candidates,
                                                     std::string_view via, std::string_view confirm) {
  // via must be exactly "temp" or "fixed", and only the candidate of that mode is checked.
  std::optional<AuthMode> mode = auth_mode_from_name(via);
  if (!mode) return std::nullopt;
  auto candidate = std::find_if(candidates.begin(), candidates.end(),
                                [&](const AuthCandidate& c) { return c.mode == *mode; });
  if (candidate == candidates.end()) return std::nullopt;
  if (!hex_ct_eq(confirm, host_confirm_tag(candidate->key))) return std::nullopt;
  return candidate->key;
}

std::optional<SessionKey> select_key_by_host_confirm(std::span<const AuthCandidate> candidates,
                                                     const nlohmann::ordered_json* via,
                                                     const nlohmann::ordered_json* confirm) {
  // Both values must be JSON strings; anything else selects no key.
  if (via == nullptr || !via->is_string() || confirm == nullptr || !confirm->is_string()) return std::nullopt;
  return select_key_by_host_confirm(candidates, via->get_ref<const std::string&>(),
                                    confirm->get_ref<const std::string&>());
}

}  // namespace molvex_core::auth
