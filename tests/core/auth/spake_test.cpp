/*
 * Runs the SPAKE pairing exchange end to end and checks each step. The host turns each configured
 * secret into a challenge text y, stored under its mode name. The viewer answers each allowed mode
 * it can with an x, a tag and a candidate key it keeps. host_verify_auth checks these answers
 * under the shared transcript context and reports mode, secret and key, and the viewer then picks
 * its key by the host's confirm tag. Tables cover normalisation, which mode wins, context binding,
 * golden values, refusal of damaged fields, key selection, scalar redraws and hex_ct_eq.
 */
#include "core/auth/spake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/auth/hex.hpp"
#include "core/auth/spake_params.hpp"
#include "core/auth/testing/stepped_random.hpp"

namespace molvex_core::auth {
namespace {

using nlohmann::ordered_json;
using testing::stepped_random;

// Both ends feed this context into the exchange. Tests copy it and change nonce or viewer_id on
// one end only, which must make the host refuse.
const TranscriptContext kContext{"00112233445566778899aabbccddeeff", "123456789", "987654321"};

// Left-pads hex text with '0' to the 512-digit width of a group element. The input must be at most
// 512 digits.
std::string padded_hex(std::string_view hex) { return std::string(512 - hex.size(), '0') + std::string(hex); }

// secrets stay with the host for verification. ys maps each mode name to its y text and is what
// the viewer receives.
struct HostSide {
  std::vector<ChallengeSecret> secrets;
  ordered_json ys = ordered_json::object();
};

// The challenge the host builds: one record per configured secret, temp before fixed.
HostSide host_challenge(const std::vector<std::pair<AuthMode, std::string>>& configured) {
  // ordered_json keeps insertion order, so ys lists the modes in the order of configured.
  HostSide host;
  for (const auto& [mode, secret] : configured) {
    HostChallenge c = host_challenge_value(mode, secret);
    host.ys[std::string(auth_mode_name(mode))] = c.y_text;
    host.secrets.push_back(std::move(c.secret));
  }
  return host;
}

// xs and tags go to the host under mode names. candidates stay with the viewer until the host's
// confirm tag picks one.
struct ViewerSide {
  std::vector<AuthCandidate> candidates;
  ordered_json xs = ordered_json::object();
  ordered_json tags = ordered_json::object();
};

// Answers the modes in the order of allowed. It skips any mode the challenge lacks, whose y is not
// a string, or whose y viewer_auth_value refuses, so the viewer may send fewer answers than it
// allows.
ViewerSide viewer_answer(const ordered_json& ys, const std::string& typed, const std::vector<AuthMode>& allowed,
                         const TranscriptContext& context) {
  ViewerSide viewer;
  for (AuthMode mode : allowed) {
    std::string name(auth_mode_name(mode));
    // contains is checked first because operator[] on a const nlohmann object requires the key to
    // exist.
    if (!ys.contains(name) || !ys[name].is_string()) continue;
    auto answer = viewer_auth_value(mode, typed, ys[name].get<std::string>(), context);
    if (!answer) continue;
    viewer.xs[name] = answer->x_text;
    viewer.tags[name] = answer->tag;
    viewer.candidates.push_back(answer->candidate);
  }
  return viewer;
}

// verified is empty when the host refuses. viewer_key is then never set, and it is also empty when
// no candidate matches the confirm tag.
struct Outcome {
  std::optional<VerifiedAuth> verified;
  std::optional<SessionKey> viewer_key;
};

// Separate host and viewer contexts, both kContext by default, let a test make the two ends
// disagree.
Outcome run_exchange(const std::vector<std::pair<AuthMode, std::string>>& configured, const std::string& typed,
                     const std::vector<AuthMode>& allowed, const TranscriptContext& host_context = kContext,
                     const TranscriptContext& viewer_context = kContext) {
  HostSide host = host_challenge(configured);
  ViewerSide viewer = viewer_answer(host.ys, typed, allowed, viewer_context);
  Outcome out;
  out.verified = host_verify_auth(host.secrets, &viewer.xs, &viewer.tags, host_context);
  if (out.verified) {
    // The viewer learns only the chosen mode's name and a tag of the host's key. It must find the
    // same key among its own candidates for the exchange to finish.
    out.viewer_key = select_key_by_host_confirm(viewer.candidates, auth_mode_name(out.verified->mode),
                                                host_confirm_tag(out.verified->key));
  }
  return out;
}

const std::vector<AuthMode> kBoth = {AuthMode::temp, AuthMode::fixed};

TEST(SpakeTest, NormalisationTable) {
  struct Case {
    AuthMode mode;
    std::string in, out;
  };
  // Temp codes lose every blank, including tab, ideographic space, BOM and line separator, and are
  // upper-cased with full case mapping, so ß becomes SS; NEL is kept. Fixed passwords are only
  // trimmed at both ends, no-break space and BOM included, keeping inner blanks and letter case.
  const std::vector<Case> cases = {
      {AuthMode::temp, " ab cd\t23\u300045 ", "ABCD2345"},
      {AuthMode::temp, "\uFEFFabcd2345\u2028", "ABCD2345"},
      {AuthMode::temp, "stra\u00DFe", "STRASSE"},
      {AuthMode::temp, "\u0085ab", "\u0085AB"},  // NEL is not whitespace here
      {AuthMode::fixed, "  Pass word\t", "Pass word"},
      {AuthMode::fixed, "\u00A0pw\uFEFF", "pw"},
      {AuthMode::fixed, "MiXeD", "MiXeD"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_secret(c.mode, c.in), c.out) << c.in;
  // The mode enters the scalar: the same text gives different scalars for temp and fixed.
  EXPECT_FALSE(password_scalar(AuthMode::temp, "ABCD2345") == password_scalar(AuthMode::fixed, "ABCD2345"));
  EXPECT_TRUE(password_scalar(AuthMode::temp, "ABCD2345") < spake_params().q);
}

TEST(SpakeTest, HostAndViewerAgreeOrRefuse) {
  using Configured = std::vector<std::pair<AuthMode, std::string>>;
  const Configured temp_only = {{AuthMode::temp, "ABCD2345"}};
  const Configured fixed_only = {{AuthMode::fixed, "Secret Pw"}};
  // Here the fixed password is the temp code in lower case. Typing it matches fixed exactly and
  // matches temp after upper-casing, and the table expects temp to be reported.
  const Configured both = {{AuthMode::temp, "ABCD2345"}, {AuthMode::fixed, "abcd2345"}};
  // "hunter 22" becomes HUNTER22 for temp, which fails, but it matches the fixed password, so
  // fixed is reported.
  const Configured both_other = {{AuthMode::temp, "ABCD2345"}, {AuthMode::fixed, "hunter 22"}};
  struct Case {
    const Configured* configured;
    std::string typed;
    std::vector<AuthMode> allowed;
    std::optional<AuthMode> expected;
    const char* why;
  };
  // In the last case only fixed is allowed, so the temp code is sent as a fixed answer and nothing
  // matches.
  const std::vector<Case> cases = {
      {&temp_only, "ABCD2345", kBoth, AuthMode::temp, "exact code"},
      {&temp_only, "abcd 2345", kBoth, AuthMode::temp, "lower case with a space"},
      {&temp_only, "a b\tc d 2 3 4 5", kBoth, AuthMode::temp, "spaces and a tab between characters"},
      {&temp_only, "ABCD2346", kBoth, std::nullopt, "wrong code"},
      {&temp_only, "", kBoth, std::nullopt, "empty text"},
      {&fixed_only, "  Secret Pw\t", kBoth, AuthMode::fixed, "outer blanks trimmed"},
      {&fixed_only, "secret Pw", kBoth, std::nullopt, "letter case counts"},
      {&fixed_only, "Secret  Pw", kBoth, std::nullopt, "inner blank counts"},
      {&both, "abcd2345", kBoth, AuthMode::temp, "valid for both: temp wins"},
      {&both_other, "hunter 22", kBoth, AuthMode::fixed, "second mode matches"},
      {&both_other, "ABCD2345", {AuthMode::fixed}, std::nullopt, "saved password is tried for fixed only"},
  };
  for (const auto& c : cases) {
    Outcome out = run_exchange(*c.configured, c.typed, c.allowed);
    // ASSERT stops the case before verified is dereferenced when the outcome has the wrong shape.
    ASSERT_EQ(out.verified.has_value(), c.expected.has_value()) << c.why;
    if (!c.expected) continue;
    EXPECT_EQ(out.verified->mode, *c.expected) << c.why;
    // The host reports the secret as configured, not as typed: typing "  Secret Pw\t" still
    // reports "Secret Pw".
    for (const auto& [mode, secret] : *c.configured) {
      if (mode == *c.expected) {
        EXPECT_EQ(out.verified->secret, secret) << c.why;
      }
    }
    ASSERT_TRUE(out.viewer_key) << c.why;
    EXPECT_EQ(*out.viewer_key, out.verified->key) << c.why;
  }
}

TEST(SpakeTest, TranscriptContextMustMatch) {
  const std::vector<std::pair<AuthMode, std::string>> configured = {{AuthMode::temp, "ABCD2345"}};
  TranscriptContext no_viewer_id = kContext;
  no_viewer_id.viewer_id = "";
  // A device without an ID: both ends use "" in its place and agree.
  EXPECT_TRUE(run_exchange(configured, "ABCD2345", kBoth, no_viewer_id, no_viewer_id).viewer_key);
  // One end seeing "" where the other has an ID must not agree.
  EXPECT_FALSE(run_exchange(configured, "ABCD2345", kBoth, no_viewer_id, kContext).verified);
  TranscriptContext other_nonce = kContext;
  // Only the viewer's nonce changes, its first digit going from '0' to '1', and the host must
  // refuse.
  other_nonce.nonce[0] = '1';
  EXPECT_FALSE(run_exchange(configured, "ABCD2345", kBoth, kContext, other_nonce).verified);
}

// Fixed randomness pins the whole exchange, labels included: these values must never change.
TEST(SpakeTest, GoldenExchange) {
  // The host draws from stepped_random(1) and the viewer from stepped_random(2), so both scalars,
  // and with them every value, are fixed. The typed texts carry blanks that normalisation removes,
  // so the key still matches the host's. Only the first 32 hex digits of y and x are pinned.
  struct Case {
    AuthMode mode;
    std::string host_secret, typed, y_prefix, x_prefix, key, viewer_tag, host_tag;
  };
  const std::vector<Case> cases = {
      {AuthMode::temp, "ABCD2345", " abcd 2345\t", "feff0ce9e4741bcc298e81c36ba1e5bc",
       "b4c4ca314f254df9604bccf821d0988b", "218b98ea51c72e34e96992a2ff6a795406f7cf278a5c3c4512d8398000aa3521",
       "fc491be97d0b4d4d278f7b9a87dd36ba4bff2c655a24281535e60de690c0cea2",
       "da1a92e1752dd94b9d2033cbf950a7ae6a2e1e9fa7621612a6ee3bce0b2dc19a"},
      {AuthMode::fixed, "Pass word!", "  Pass word!\u3000", "62d3ae7c1b24e0dada6a67149e36ad4b",
       "c29ec97995bd92132abcafa152d688b5", "826e7434aefa10c53356e69651ec1d080925568499ba71901ccaf8e1a2c528ad",
       "db4c00b98ecad06379a81e03777b29d6ebaa0ab36025ff845592c899c5f189c0",
       "f14cef60e33888033dfd154e895c8929fbd0f4de1c3c7b574ab578e21024cf60"},
  };
  for (const auto& c : cases) {
    std::string name(auth_mode_name(c.mode));
    HostChallenge host = host_challenge_value(c.mode, c.host_secret, stepped_random(1));
    EXPECT_EQ(host.y_text.substr(0, 32), c.y_prefix) << name;
    auto viewer = viewer_auth_value(c.mode, c.typed, host.y_text, kContext, stepped_random(2));
    ASSERT_TRUE(viewer) << name;
    EXPECT_EQ(viewer->x_text.substr(0, 32), c.x_prefix) << name;
    EXPECT_EQ(hex_lower(viewer->candidate.key), c.key) << name;
    EXPECT_EQ(viewer->tag, c.viewer_tag) << name;
    // The confirm tag is computed from the viewer's key. The host's verified key must then be
    // equal, so the golden tag pins both ends.
    EXPECT_EQ(host_confirm_tag(viewer->candidate.key), c.host_tag) << name;
    ordered_json xs = {{name, viewer->x_text}};
    ordered_json tags = {{name, viewer->tag}};
    std::vector<ChallengeSecret> secrets = {host.secret};
    auto verified = host_verify_auth(secrets, &xs, &tags, kContext);
    ASSERT_TRUE(verified) << name;
    EXPECT_EQ(hex_lower(verified->key), c.key) << name;
  }
}

// One valid temp answer, then each field of it damaged in turn.
TEST(SpakeTest, HostRefusesDamagedAnswers) {
  HostSide host = host_challenge({{AuthMode::temp, "ABCD2345"}});
  ViewerSide good = viewer_answer(host.ys, "ABCD2345", kBoth, kContext);
  const std::string tag = good.tags["temp"].get<std::string>();
  std::string upper_tag = tag;
  // Tag comparison ignores letter case, so this upper-cased copy must still be accepted.
  for (char& c : upper_tag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string flipped_tag = tag;
  // Swapping the character at index 10 for a different hex digit keeps the length and the alphabet
  // but no longer matches the key.
  flipped_tag[10] = flipped_tag[10] == '0' ? '1' : '0';
  const std::string p_hex = biguint_hex512(spake_params().p);
  BigUint p_minus_1 = spake_params().p;
  BN_sub_word(p_minus_1.get(), 1);

  struct Case {
    std::optional<ordered_json> xs, tags;  // nullopt: the member is absent
    bool accepted;
    const char* why;
  };
  // Each refused case damages one thing: a member is missing, a JSON type is wrong, x sits under
  // the other mode, x is outside the accepted elements or badly formed, or the tag has the wrong
  // length, alphabet or value.
  const std::vector<Case> cases = {
      {good.xs, good.tags, true, "intact"},
      {good.xs, ordered_json{{"temp", upper_tag}}, true, "upper-case tag"},
      {std::nullopt, good.tags, false, "no xs"},
      {good.xs, std::nullopt, false, "no tags"},
      {ordered_json::array({good.xs["temp"]}), good.tags, false, "xs not an object"},
      {ordered_json{{"temp", 5}}, good.tags, false, "x not a string"},
      {ordered_json{{"fixed", good.xs["temp"]}}, good.tags, false, "x under the other mode"},
      {ordered_json{{"temp", padded_hex("0")}}, good.tags, false, "x = 0"},
      {ordered_json{{"temp", padded_hex("1")}}, good.tags, false, "x = 1"},
      {ordered_json{{"temp", biguint_hex512(p_minus_1)}}, good.tags, false, "x = p - 1"},
      {ordered_json{{"temp", p_hex}}, good.tags, false, "x = p"},
      {ordered_json{{"temp", padded_hex("b")}}, good.tags, false, "x not a square"},
      {ordered_json{{"temp", good.xs["temp"].get<std::string>().substr(1)}}, good.tags, false, "x of 511 digits"},
      {ordered_json{{"temp", "z" + good.xs["temp"].get<std::string>().substr(1)}}, good.tags, false, "x bad hex"},
      {good.xs, ordered_json{{"temp", ""}}, false, "empty tag"},
      {good.xs, ordered_json{{"temp", tag.substr(0, 63)}}, false, "tag of 63 characters"},
      {good.xs, ordered_json{{"temp", tag + "0"}}, false, "tag of 65 characters"},
      {good.xs, ordered_json{{"temp", tag.substr(0, 62) + "zz"}}, false, "tag with non-hex characters"},
      {good.xs, ordered_json{{"temp", flipped_tag}}, false, "tag of another key"},
      {good.xs, ordered_json{{"temp", nullptr}}, false, "tag null"},
  };
  for (const auto& c : cases) {
    // An absent member reaches host_verify_auth as a null pointer, not as an empty object.
    const ordered_json* xs = c.xs ? &*c.xs : nullptr;
    const ordered_json* tags = c.tags ? &*c.tags : nullptr;
    EXPECT_EQ(host_verify_auth(host.secrets, xs, tags, kContext).has_value(), c.accepted) << c.why;
  }
  // Only the first record of a mode is used: a second temp record is never tried.
  HostSide other = host_challenge({{AuthMode::temp, "ZZZZ9999"}});
  // The non-matching temp record comes first, so the host refuses even though the second record
  // would verify.
  std::vector<ChallengeSecret> two = {other.secrets[0], host.secrets[0]};
  EXPECT_FALSE(host_verify_auth(two, &good.xs, &good.tags, kContext));
}

TEST(SpakeTest, ViewerRefusesInvalidHostElement) {
  BigUint p_minus_1 = spake_params().p;
  BN_sub_word(p_minus_1.get(), 1);
  const std::string valid = host_challenge_value(AuthMode::temp, "ABCD2345").y_text;
  // The viewer applies the same element rules as the host: in range, in the subgroup, exactly 512
  // digits and hex only. Only the size goes into the failure message because the texts are long.
  const std::vector<std::string> invalid = {
      padded_hex("0"), padded_hex("1"), biguint_hex512(p_minus_1), biguint_hex512(spake_params().p), padded_hex("b"),
      valid.substr(1), valid + "0", valid.substr(0, 511) + "x", ""};
  for (const auto& y : invalid) {
    EXPECT_FALSE(viewer_auth_value(AuthMode::temp, "ABCD2345", y, kContext)) << y.size();
  }
  // The untouched y is accepted, so the refusals above come from y alone.
  EXPECT_TRUE(viewer_auth_value(AuthMode::temp, "ABCD2345", valid, kContext));
}

TEST(SpakeTest, SelectKeyByHostConfirm) {
  SessionKey temp_key{};
  temp_key[0] = 1;
  SessionKey fixed_key{};
  fixed_key[0] = 2;
  // The two keys differ only in their first byte, which is enough for their confirm tags to
  // differ.
  const std::vector<AuthCandidate> candidates = {{AuthMode::temp, temp_key}, {AuthMode::fixed, fixed_key}};
  const std::string temp_tag = host_confirm_tag(temp_key);
  std::string upper = temp_tag;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string via, confirm;
    std::optional<SessionKey> key;
  };
  // The mode name must match exactly and in lower case. The tag may be in either case, but it must
  // be full length and belong to the named mode's candidate.
  const std::vector<Case> cases = {
      {"temp", temp_tag, temp_key},
      {"temp", upper, temp_key},
      {"fixed", host_confirm_tag(fixed_key), fixed_key},
      {"fixed", temp_tag, std::nullopt},  // a tag of another mode's key
      {"TEMP", temp_tag, std::nullopt},
      {" temp", temp_tag, std::nullopt},
      {"both", temp_tag, std::nullopt},
      {"", temp_tag, std::nullopt},
      {"temp", temp_tag.substr(0, 63), std::nullopt},
      {"temp", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select_key_by_host_confirm(candidates, c.via, c.confirm), c.key) << c.via << " " << c.confirm;
  }
  // Only the first candidate of the mode is checked.
  const std::vector<AuthCandidate> two_temp = {{AuthMode::temp, fixed_key}, {AuthMode::temp, temp_key}};
  EXPECT_FALSE(select_key_by_host_confirm(two_temp, "temp", temp_tag));
  // No candidate of the named mode.
  const std::vector<AuthCandidate> only_fixed = {{AuthMode::fixed, temp_key}};
  EXPECT_FALSE(select_key_by_host_confirm(only_fixed, "temp", temp_tag));
  // Raw JSON members: anything but strings gives nothing.
  ordered_json via = "temp", confirm = temp_tag, number = 1;
  EXPECT_EQ(select_key_by_host_confirm(candidates, &via, &confirm), temp_key);
  EXPECT_FALSE(select_key_by_host_confirm(candidates, &number, &confirm));
  EXPECT_FALSE(select_key_by_host_confirm(candidates, nullptr, &confirm));
  EXPECT_FALSE(select_key_by_host_confirm(candidates, &via, nullptr));
}

TEST(SpakeTest, RandomScalarDrawsAgainOnZeroAndOne) {
  // Three 40-byte draws. Bytes 0 to 39 are all zero and give 0; bytes 40 to 79 end in 1 and give
  // 1; bytes 80 to 119 hold their own indices. random_scalar must reject both small values, take
  // all 120 bytes and return the third draw as read by from_bytes.
  std::vector<std::uint8_t> stream(120, 0);
  stream[79] = 1;  // second draw: the value 1
  for (std::size_t i = 80; i < 120; ++i) stream[i] = static_cast<std::uint8_t>(i);
  std::size_t taken = 0;
  RandomSource source = [&](std::span<std::uint8_t> out) {
    // Fails the test if random_scalar asks for more bytes than the stream holds.
    ASSERT_LE(taken + out.size(), stream.size());
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(taken), out.size(), out.begin());
    taken += out.size();
  };
  BigUint scalar = random_scalar(source);
  EXPECT_EQ(taken, 120u);
  EXPECT_EQ(scalar, BigUint::from_bytes(std::span(stream).subspan(80)));
}

TEST(HexTest, ConstantTimeEqualityTable) {
  struct Case {
    std::string received, expected;
    bool equal;
  };
  // hex_ct_eq is true only for equal, non-empty, even-length hex texts, ignoring letter case.
  // Empty, odd-length, unequal-length, non-hex or blank-containing texts give false even when both
  // sides are identical.
  const std::vector<Case> cases = {
      {"00ab", "00ab", true},   {"00AB", "00ab", true},  {"00ab", "00AB", true},
      {"00ab", "00ac", false},  {"", "", false},         {"0ab", "0ab", false},  // odd length
      {"00ab", "00ab00", false}, {"00ag", "00ag", false}, {"00ab", "00ag", false},
      {" 0ab", " 0ab", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_ct_eq(c.received, c.expected), c.equal) << c.received << "/" << c.expected;
}

}  // namespace
}  // namespace molvex_core::auth
