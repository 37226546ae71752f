#include "viewer/session/page_queue.hpp"

#include <gtest/gtest.h>

namespace molvex_viewer {
namespace {

TEST(PageQueue, HoldsUpTo4000EventsInOrderUntilAttachThenEmitsDirectly) {
  std::vector<std::string> emitted;
  PageQueue q([&](const std::string& e, const Json&) { emitted.push_back(e); });
  for (int i = 0; i < 4001; ++i) q.emit_or_queue("e" + std::to_string(i), Json{{"i", i}});
  EXPECT_TRUE(emitted.empty());
  Json held = q.attach();
  ASSERT_EQ(held.size(), 4000u) << "the 4001st is dropped";
  EXPECT_EQ(held[0]["e"], "e0");
  EXPECT_EQ(held[3999]["d"]["i"], 3999);
  q.emit_or_queue("live", Json::object());
  EXPECT_EQ(emitted, std::vector<std::string>{"live"});
  EXPECT_EQ(q.attach(), Json::array());
}

// Held events are bounded in bytes as well as in count; what a message holds in its channel's
// backlog is let go once the page has it: at attach, or when the page has run it.
TEST(PageQueue, HeldEventsAreBoundedInBytesAndHoldsGoWhenThePageHasThem) {
  auto backlog = std::make_shared<PageBacklog>();
  std::vector<std::function<void()>> unconfirmed;
  PageQueue q([](const std::string&, const Json&) {}, [&](std::function<void()> done) { unconfirmed.push_back(done); });
  constexpr std::size_t kMessage = 64 * 1024;
  for (int i = 0; i < 1000; ++i)
    q.emit_or_queue("native:dc-msg", Json{{"i", i}}, std::make_shared<PageHold>(backlog, kMessage));
  EXPECT_EQ(backlog->bytes(), kMaxQueuedPageBytes) << "the dropped ones hold nothing";
  Json held = q.attach();
  EXPECT_EQ(held.size(), kMaxQueuedPageBytes / kMessage);
  EXPECT_EQ(backlog->bytes(), 0u);
  for (int i = 0; i < 3; ++i) q.emit_or_queue("native:dc-msg", Json::object(), std::make_shared<PageHold>(backlog, 100));
  EXPECT_EQ(backlog->messages(), 3u);
  ASSERT_EQ(unconfirmed.size(), 1u) << "one question to the page at a time";
  unconfirmed[0]();  // covers the first; the two after it are asked about next
  EXPECT_EQ(backlog->messages(), 2u);
  ASSERT_EQ(unconfirmed.size(), 2u);
  unconfirmed[1]();
  EXPECT_EQ(backlog->messages(), 0u);
}

}  // namespace
}  // namespace molvex_viewer
