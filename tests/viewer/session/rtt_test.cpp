/*
 * Checks that pong replies on the control channel become round-trip samples only when they are
 * recent and well formed, and that only the last four samples are kept. It also checks how
 * choose_rtt picks between the control and ICE values and how ice_rtt_ms rounds seconds to
 * milliseconds.
 */
#include "viewer/session/rtt.hpp"

#include <gtest/gtest.h>

namespace molvex_viewer {
namespace {

TEST(Rtt, PongSamplesAreTakenOnlyFromRecentRepliesAndKeepTheLastFour) {
  // All cases are measured against this fixed clock: 1699999990000 is exactly 10000 ms old and is
  // rejected, while the fractional ts is about 9.3 ms old and is accepted.
  const std::uint64_t now = 1'700'000'000'000;
  struct Case {
    const char* name;
    std::string text;
    bool sample;
  } cases[] = {
      {"a pong 40 ms old", R"({"t":"pong","ts":1699999999960})", true},
      {"no quoted pong", R"({"t":"ping","ts":1699999999960})", false},
      {"pong in another key", R"({"x":"pong","t":"ping","ts":1699999999960})", false},
      {"ts in the future", R"({"t":"pong","ts":1700000000001})", false},
      {"ts exactly 10 s old", R"({"t":"pong","ts":1699999990000})", false},
      {"ts as a fraction", R"({"t":"pong","ts":1699999999990.7})", true},
      {"ts negative becomes 0 (too old)", R"({"t":"pong","ts":-5})", false},
      {"ts not a number", R"({"t":"pong","ts":"1699999999990"})", false},
      {"not JSON", R"("pong" {)", false},
  };
  for (const Case& c : cases) {
    // A fresh RoundTrip for each case, so accepted samples do not carry over.
    RoundTrip rt;
    EXPECT_EQ(ctrl_pong_sample(rt, c.text, now), c.sample) << c.name;
  }
  RoundTrip rt;
  // This gives RTTs of 10 to 15 ms in turn; keeping the last four leaves 12, 13, 14 and 15, so the
  // front is 12.
  for (int i = 0; i < 6; ++i)
    ctrl_pong_sample(rt, R"({"t":"pong","ts":)" + std::to_string(now - 10 - i) + "}", now);
  ASSERT_EQ(rt.samples.size(), 4u);
  EXPECT_EQ(rt.samples.front(), 12u);
}

TEST(Rtt, ControlSamplesWinOnlyWhenStrictlySmallerThanIce) {
  RoundTrip rt;
  EXPECT_FALSE(choose_rtt(rt));
  rt.ice_ms = 20;
  EXPECT_EQ(choose_rtt(rt)->source, RttSource::ice);
  rt.samples = {30, 20};
  EXPECT_EQ(choose_rtt(rt)->source, RttSource::ice) << "a tie goes to ICE";
  rt.samples = {30, 19};
  EXPECT_EQ(choose_rtt(rt)->source, RttSource::ctrl);
  EXPECT_EQ(choose_rtt(rt)->ms, 19u);
  RoundTrip zero;
  zero.samples = {0};
  EXPECT_EQ(choose_rtt(zero)->ms, 1u) << "0 ms becomes 1";
  EXPECT_EQ(rtt_source_text(RttSource::none), "default");

  // 0 s gives no value; 0.4 ms rounds up to the 1 ms floor, 12.5 ms rounds to 13, and 1e9 s clamps
  // to the largest uint32.
  EXPECT_FALSE(ice_rtt_ms(0));
  EXPECT_EQ(*ice_rtt_ms(0.0004), 1u);
  EXPECT_EQ(*ice_rtt_ms(0.0125), 13u);
  EXPECT_EQ(*ice_rtt_ms(1e9), 4294967295u);
}

}  // namespace
}  // namespace molvex_viewer
