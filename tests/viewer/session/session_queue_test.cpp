// What the host and the video thread feed into a native session's queue stays bounded while the
// session's loop is busy: the host's signals in bytes and in count (an empty one counts), picture
// sizes coalesced into one event that stands for the newest, RTCP feedback a few events at most.
#include <gtest/gtest.h>

#include "tests/core/log_capture.hpp"
#include "viewer/session/session_loop.hpp"

namespace molvex_viewer {
namespace {

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

// A handle whose loop never runs: nothing is taken off the queue.
struct Stalled {
  std::shared_ptr<SessionEvents> events = std::make_shared<SessionEvents>();
  std::shared_ptr<NativeSessionState> state = std::make_shared<NativeSessionState>("conn-stalled", NativeHost{});
  NativeSessionHandle handle{events, state};
};

TEST(SessionQueue, TheHostsSignalsAreBoundedInBytesAndCountAndDropsAreLoggedOnce) {
  struct Case {
    const char* name;
    Json message;
    std::size_t queued;  // what fits while nothing is taken
  };
  const Json big{{"kind", "ice"}, {"candidate", std::string(10000, 'a')}};
  const Case cases[] = {
      {"empty", Json::object(), kQueuedSignalLimits.messages},
      {"null", Json(nullptr), kQueuedSignalLimits.messages},
      {"10 KB candidate", big, kQueuedSignalLimits.bytes / molvex_core::page_message_weight(big)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    molvex_test::LogCapture capture;
    Stalled s;
    for (int i = 0; i < 10000; ++i) s.handle.post_signal(c.message);
    EXPECT_EQ(s.events->size(), c.queued);
    EXPECT_LE(s.state->queued_signals->bytes(), kQueuedSignalLimits.bytes);
    EXPECT_EQ(s.state->signals_dropped.load(), 10000 - c.queued);
    EXPECT_EQ(occurrences(capture.text(), "对方的信令积压超出上限"), 1u);
    // A signal the loop has taken makes room for one more.
    ASSERT_TRUE(s.events->try_pop());
    s.handle.post_signal(c.message);
    EXPECT_EQ(s.events->size(), c.queued);
    EXPECT_EQ(s.state->signals_dropped.load(), 10000 - c.queued);
  }
}

TEST(SessionQueue, PictureSizesWaitAsOneEventThatTheNewestReplaces) {
  Stalled s;
  VideoEventSink sink = native_video_sink(s.events, s.state->pending_size, s.state->queued_feedback);
  for (std::uint32_t i = 1; i <= 10000; ++i) sink(VideoSize{i, i});
  sink(KeyframeRequest{});
  ASSERT_EQ(s.events->size(), 2u) << "one size event, and the other kinds as they come";
  auto first = s.events->try_pop();
  ASSERT_TRUE(first);
  auto* pipeline = std::get_if<session_event::Pipeline>(&*first);
  ASSERT_TRUE(pipeline && std::holds_alternative<VideoSize>(pipeline->event));
  auto newest = s.state->pending_size->take();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->width, 10000u);
  // Once taken, the next size is an event of its own again.
  sink(VideoSize{5, 5});
  EXPECT_EQ(s.events->size(), 2u);
}

// A host putting a gap in every packet makes the video thread ask for retransmissions on every
// pass; while the loop is busy only a few NACKs and one key-frame request wait, and each one the
// loop takes makes room again.
TEST(SessionQueue, FeedbackWaitsAsAFewNacksAndOneKeyframeRequest) {
  Stalled s;
  VideoEventSink sink = native_video_sink(s.events, s.state->pending_size, s.state->queued_feedback);
  for (int i = 0; i < 10000; ++i) {
    sink(Nack{{static_cast<std::uint16_t>(i)}});
    sink(KeyframeRequest{});
  }
  std::size_t nacks = 0, requests = 0;
  auto count = [&] {
    nacks = requests = 0;
    while (auto e = s.events->try_pop()) {
      if (auto* p = std::get_if<session_event::Pipeline>(&*e)) {
        nacks += std::holds_alternative<Nack>(p->event);
        requests += std::holds_alternative<KeyframeRequest>(p->event);
      }
    }
  };
  count();
  EXPECT_EQ(nacks, kMaxQueuedNacks);
  EXPECT_EQ(requests, 1u);
  // What the loop took (here: popped, then marked as the loop does) lets the next ones in.
  for (std::uint32_t i = 0; i < kMaxQueuedNacks; ++i) s.state->queued_feedback->took_nack();
  s.state->queued_feedback->took_keyframe_request();
  for (int i = 0; i < 100; ++i) {
    sink(Nack{{1}});
    sink(KeyframeRequest{});
  }
  count();
  EXPECT_EQ(nacks, kMaxQueuedNacks);
  EXPECT_EQ(requests, 1u);
}

}  // namespace
}  // namespace molvex_viewer
