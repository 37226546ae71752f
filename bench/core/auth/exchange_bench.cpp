// One complete verification per mode, as the two cores run it: the host's challenge, the viewer's
// answer, the host's check and confirmation, the viewer's key selection. Goal: under 30 ms per
// exchange on one core.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/auth/fingerprint_mac.hpp"
#include "core/auth/random.hpp"
#include "core/auth/spake.hpp"
#include "core/auth/spake_params.hpp"

namespace {

using molvex_core::auth::AuthMode;
namespace auth = molvex_core::auth;

// Runs both sides of one exchange in a single thread, so each iteration times the whole cost for
// one mode.
void run_exchange(benchmark::State& state, AuthMode mode, const std::string& secret) {
  auth::spake_params();  // the one-time set-up is not part of an exchange
  const std::string name(auth::auth_mode_name(mode));
  for (auto _ : state) {
    // A fresh nonce on every iteration keeps each transcript distinct. The two IDs stay fixed.
    auth::TranscriptContext context{auth::gen_nonce(), "123456789", "987654321"};
    auth::HostChallenge challenge = auth::host_challenge_value(mode, secret);
    auto answer = auth::viewer_auth_value(mode, secret, challenge.y_text, context);
    // The host takes answers as objects keyed by the mode name, so one mode is passed as a
    // one-entry map.
    nlohmann::ordered_json xs = {{name, answer->x_text}};
    nlohmann::ordered_json tags = {{name, answer->tag}};
    // The challenge is recreated each iteration, so moving its secret out does not affect the next
    // one.
    std::vector<auth::ChallengeSecret> secrets = {std::move(challenge.secret)};
    auto verified = auth::host_verify_auth(secrets, &xs, &tags, context);
    std::string confirm = auth::host_confirm_tag(verified->key);
    std::vector<auth::AuthCandidate> candidates = {answer->candidate};
    // The viewer picks its key by checking the host's confirmation tag. An empty result means the
    // two sides disagreed.
    auto key = auth::select_key_by_host_confirm(candidates, name, confirm);
    if (!key) state.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(key);
  }
}

// Temp mode uses a short code and fixed mode a passphrase, so both secret forms are timed.
void BM_ExchangeTemp(benchmark::State& state) { run_exchange(state, AuthMode::temp, "ABCD2345"); }
void BM_ExchangeFixed(benchmark::State& state) { run_exchange(state, AuthMode::fixed, "correct horse"); }

void BM_DeriveGroupElement(benchmark::State& state) {
  // Times the derivation on its own, outside any exchange, with a constant label.
  for (auto _ : state) benchmark::DoNotOptimize(auth::derive_group_element("bench-label"));
}

void BM_FingerprintMac(benchmark::State& state) {
  auth::SessionKey key{};
  std::string sdp = "v=0\r\n";
  // Builds 40 candidate lines, each port made distinct by appending i, followed by one fingerprint
  // line, so the MAC runs over a multi-line body.
  for (int i = 0; i < 40; ++i) sdp += "a=candidate:1 1 udp 2122260223 192.168.1.5 5000" + std::to_string(i) + " typ host\r\n";
  sdp += "a=fingerprint:sha-256 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89\r\n";
  // The key and the body stay the same across iterations, so only the MAC computation is timed.
  for (auto _ : state) benchmark::DoNotOptimize(auth::fingerprint_mac(key, "offer", sdp));
}

BENCHMARK(BM_ExchangeTemp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExchangeFixed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeriveGroupElement)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FingerprintMac)->Unit(benchmark::kMicrosecond);

}  // namespace
