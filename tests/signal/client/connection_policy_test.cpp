/*
 * Checks the pure connection-policy helpers with table-driven cases: jittered backoff waits and
 * their capped doubling, the route each attempt takes after a number of failures, how an
 * ice-servers message's iceTtl becomes a refresh delay, and how causes are joined onto an error
 * text.
 */
#include "signal/client/connection_policy.hpp"

#include <gtest/gtest.h>

#include "signal/client/ws_link.hpp"

namespace molvex_signal {
namespace {

using Json = nlohmann::ordered_json;

TEST(BackoffTest, WaitsScaleBetweenFourFifthsAndSixFifths) {
  struct Case {
    std::uint64_t backoff, jitter, wait;
  };
  // The wait is backoff × (0.8 + 0.4 × jitter/999), with jitter clamped to 999 and the result
  // rounded to the nearest millisecond, so 1000.2 gives 1000 and 1600.8 gives 1601.
  const Case cases[] = {
      {1000, 0, 800},    {1000, 999, 1200},  {1000, 5000, 1200},  // clamped at 1
      {1000, 500, 1000},  // 0.8 + 0.4 × 500/999 = 1.0002 → 1000.2
      {10000, 999, 12000}, {2000, 1, 1601},  // 1600.8 rounds up
  };
  for (const auto& c : cases) EXPECT_EQ(backoff_wait_ms(c.backoff, c.jitter), c.wait) << c.backoff << "/" << c.jitter;

  std::vector<std::uint64_t> sequence;
  // Doubling from 1000 reaches 8000 after three steps; the next doubling, 16000, is cut to the
  // 10000 cap and stays there.
  for (std::uint64_t b = 1000, i = 0; i < 6; ++i, b = next_backoff_ms(b, 10000)) sequence.push_back(b);
  EXPECT_EQ(sequence, (std::vector<std::uint64_t>{1000, 2000, 4000, 8000, 10000, 10000}));
  EXPECT_EQ(next_backoff_ms(UINT64_MAX / 2 + 7, UINT64_MAX - 1), UINT64_MAX - 1);  // no overflow
  EXPECT_LT(wall_clock_jitter(), 1000u);
}

TEST(RouteTest, AttemptsAlternateStartingWithWhatLastWorked) {
  // failures 0,1,2,3 → route per attempt
  auto routes = [](bool have_proxy, Route last) {
    std::string out;
    // With no proxy every attempt is direct; with one, even failure counts take the route that
    // last worked (the proxy when none has) and odd counts take the other.
    for (std::uint32_t f = 0; f < 4; ++f) out += use_direct_route(have_proxy, last, f) ? 'D' : 'P';
    return out;
  };
  EXPECT_EQ(routes(false, Route::none), "DDDD");
  EXPECT_EQ(routes(true, Route::none), "PDPD");
  EXPECT_EQ(routes(true, Route::proxy), "PDPD");
  EXPECT_EQ(routes(true, Route::direct), "DPDP");
}

TEST(IceRefreshTest, DelayIsHalfTheTtlAndAtLeastTheMinimum) {
  struct Case {
    Json ttl;
    std::optional<std::uint64_t> delay;
  };
  // The delay is half the TTL seconds in milliseconds, raised to the 60000 minimum: 30 gives
  // 15000, lifted to 60000. Padded strings and one plus sign parse, 1e300 saturates, and every
  // other case here yields no delay.
  const Case cases[] = {
      {"120", 60000},   {1000, 500000},     {30, 60000},    {" 3600.5 ", 1800250},
      {"+240", 120000}, {1e300, UINT64_MAX}, {0, std::nullopt}, {-5, std::nullopt},
      {"abc", std::nullopt}, {"", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt},
      {"+-5", std::nullopt}, {true, std::nullopt}, {nullptr, std::nullopt}, {Json::array({600}), std::nullopt},
  };
  for (const auto& c : cases) {
    Json message = {{"type", "ice-servers"}, {"iceTtl", c.ttl}};
    EXPECT_EQ(ice_refresh_delay_ms(message, 60000), c.delay) << c.ttl.dump();
  }
  EXPECT_EQ(ice_refresh_delay_ms(Json{{"type", "registered"}}, 60000), std::nullopt);
}

TEST(ErrorTextTest, CausesAreAddedOnlyWhenNew) {
  EXPECT_EQ(join_causes("TLS 握手失败：certificate verify failed", {"certificate verify failed", "Hostname mismatch"}),
            "TLS 握手失败：certificate verify failed ← Hostname mismatch");
  EXPECT_EQ(join_causes("a", {"", "b", "b"}), "a ← b");
}

}  // namespace
}  // namespace molvex_signal
