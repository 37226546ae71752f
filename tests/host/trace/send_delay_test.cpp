#include "host/trace/send_delay.hpp"

#include <gtest/gtest.h>

namespace molvex_host {
namespace {

using std::chrono::milliseconds;

TEST(SendDelay, SummarisesOncePerPeriodAndStartsAfresh) {
  const molvex_media::MonoTime t{std::chrono::seconds(100)};
  SendDelay delay(milliseconds(1000));
  EXPECT_FALSE(delay.take_due(t + milliseconds(5000)));  // no frames yet
  // Twenty frames: capture -> encoded 1..20 ms, encoded -> sent 2..40 ms, sent 50 ms apart; the
  // fifth a key frame, held back by pacing i / 2 ms each.
  for (int i = 1; i <= 20; ++i) {
    const auto captured = t + milliseconds(50 * i);
    delay.add(captured, captured + milliseconds(i), captured + milliseconds(3 * i), i == 5, i / 2.0);
  }
  EXPECT_FALSE(delay.take_due(t + milliseconds(50 + 999)));
  auto s = delay.take_due(t + milliseconds(50 + 1003));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->frames, 20u);
  EXPECT_DOUBLE_EQ(s->encode_median_ms, 10);
  EXPECT_DOUBLE_EQ(s->encode_p95_ms, 19);
  EXPECT_DOUBLE_EQ(s->send_median_ms, 20);
  EXPECT_DOUBLE_EQ(s->send_p95_ms, 38);
  EXPECT_DOUBLE_EQ(s->send_max_ms, 40);
  EXPECT_DOUBLE_EQ(s->paced_max_ms, 10);
  EXPECT_EQ(s->key_frames, 1u);
  EXPECT_FALSE(delay.take_due(t + milliseconds(60000)));  // taken: nothing left

  // An encoder instant before the capture (clock steps) counts as 0, never negative.
  delay.add(t, t - milliseconds(3), t + milliseconds(4));
  s = delay.take_due(t + milliseconds(5000));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->frames, 1u);
  EXPECT_DOUBLE_EQ(s->encode_median_ms, 0);
  EXPECT_DOUBLE_EQ(s->send_median_ms, 7);
  EXPECT_EQ(s->key_frames, 0u);
  EXPECT_DOUBLE_EQ(s->paced_max_ms, 0);
}

}  // namespace
}  // namespace molvex_host
