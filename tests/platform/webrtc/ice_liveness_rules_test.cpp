// The ICE state we report, from libnice's state and what we proved of the peer, on a clock of the
// test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/webrtc/impl/ice_liveness.hpp"

namespace molvex_platform::webrtc {
namespace {

// As the stories below bear out, these act as 5000 ms of silence before disconnected, 30000 ms
// from the last proof before failed, and 10000 ms for which a libnice failure is held back before
// it is reported.
constexpr IceLivenessTimes kTimes{5000, 30000, 10000};

// One step of a story: at `at_ms`, libnice says `agent` (or, with `heard`, the peer is proven there,
// or only time passes), and the state is then `expect`.
struct Step {
  std::uint64_t at_ms;
  // `agent` feeds libnice's state, `heard` records an authenticated message from the peer, and
  // `tick` only advances the clock.
  enum What { agent, heard, tick } what;
  // Read only for `agent`; the `heard` and `tick` steps leave it as new_.
  IceState state;  // libnice's, for `agent`
  // The state the liveness reports right after this step, not libnice's state.
  IceState expect;
};

struct Story {
  const char* name;
  std::vector<Step> steps;
};

TEST(IceLivenessRules, StatesFollowWhatWeProvedOfThePeer) {
  using S = IceState;
  // Times within a story only increase. For example, in "consent runs out", proof at 2000 gives
  // disconnected by 9000 (2000 + 5000) and failed at exactly 32000 (2000 + 30000). At 31999 it is
  // still disconnected.
  const Story stories[] = {
      {"a failure before any pair worked is held, and libnice's recovery followed",
       {{0, Step::agent, S::checking, S::checking},
        {5200, Step::agent, S::failed, S::checking},
        {9000, Step::tick, S::new_, S::checking},
        {9500, Step::agent, S::checking, S::checking},
        {11000, Step::agent, S::connected, S::connected},
        {12000, Step::agent, S::completed, S::completed}}},
      {"a failure that lasts is reported, and is final",
       {{0, Step::agent, S::checking, S::checking},
        {5000, Step::agent, S::failed, S::checking},
        {14999, Step::tick, S::new_, S::checking},
        {15000, Step::tick, S::new_, S::failed},
        {16000, Step::agent, S::connected, S::failed}}},
      {"the hold starts again with each failure",
       {{0, Step::agent, S::failed, S::checking},
        {8000, Step::agent, S::checking, S::checking},
        {9000, Step::agent, S::failed, S::checking},
        {18000, Step::tick, S::new_, S::checking},
        {19000, Step::tick, S::new_, S::failed}}},
      {"libnice failing a pair that works (a rebinding on the controlled side) changes nothing",
       {{0, Step::agent, S::connected, S::connected},
        {1000, Step::agent, S::completed, S::completed},
        {4000, Step::heard, S::new_, S::completed},
        {8000, Step::heard, S::new_, S::completed},
        {10500, Step::agent, S::failed, S::completed},
        {12000, Step::heard, S::new_, S::completed},
        {16000, Step::tick, S::new_, S::completed}}},
      {"libnice selecting a pair again leaves no trace",
       {{0, Step::agent, S::completed, S::completed},
        {2000, Step::agent, S::checking, S::completed},
        {2100, Step::agent, S::connected, S::connected}}},
      {"silence turns disconnected, and only proof brings it back",
       {{0, Step::agent, S::connected, S::connected},
        {4999, Step::tick, S::new_, S::connected},
        {5000, Step::tick, S::new_, S::disconnected},
        {6000, Step::agent, S::completed, S::disconnected},
        {7000, Step::heard, S::new_, S::completed}}},
      {"consent runs out after libnice failed the pair too",
       {{0, Step::agent, S::connected, S::connected},
        {2000, Step::heard, S::new_, S::connected},
        {9000, Step::tick, S::new_, S::disconnected},
        {20000, Step::agent, S::failed, S::disconnected},
        {31999, Step::tick, S::new_, S::disconnected},
        {32000, Step::tick, S::new_, S::failed},
        {33000, Step::heard, S::new_, S::failed}}},
      {"a clock read late still shows disconnected before failed",
       {{0, Step::agent, S::connected, S::connected},
        {40000, Step::tick, S::new_, S::disconnected},
        {40001, Step::tick, S::new_, S::failed}}},
      {"libnice's idle start is new until it checks",
       {{0, Step::agent, S::new_, S::new_}, {100, Step::tick, S::new_, S::new_}, {200, Step::agent, S::checking, S::checking}}},
  };
  for (const Story& story : stories) {
    SCOPED_TRACE(story.name);
    // Each story gets a fresh IceLiveness, so no state or clock carries over from an earlier
    // story.
    IceLiveness liveness(kTimes);
    for (const Step& step : story.steps) {
      // This trace nests inside the story's trace, so a failed expectation shows both the story
      // name and the step's time.
      SCOPED_TRACE("at " + std::to_string(step.at_ms) + " ms");
      // Exactly one of these three calls runs per step, chosen by `what`, and each passes the
      // step's time.
      if (step.what == Step::agent) liveness.agent_state(step.state, step.at_ms);
      if (step.what == Step::heard) liveness.authenticated(step.at_ms);
      if (step.what == Step::tick) liveness.tick(step.at_ms);
      // Comparing names means a mismatch prints readable state names rather than enum values.
      EXPECT_EQ(ice_state_name(liveness.state()), ice_state_name(step.expect));
    }
  }
}

}  // namespace
}  // namespace molvex_platform::webrtc
