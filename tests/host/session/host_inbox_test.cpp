// What waits in a host session's inbox is bounded in bytes and in count (an empty message counts),
// while the viewer's end still gets in once, and room comes back as the session takes messages.
#include "host/session/host_inbox.hpp"

#include <gtest/gtest.h>

#include "core/page_flight.hpp"

namespace molvex_host {
namespace {

TEST(HostInbox, WaitingMessagesAreBoundedInBytesAndCount) {
  struct Case {
    const char* name;
    Json message;
    std::size_t queued;  // what fits while the session takes nothing
  };
  const Json big{{"kind", "toast"}, {"msg", std::string(10000, 't')}};
  const Case cases[] = {
      {"empty", Json::object(), kInboxLimits.messages},
      {"toast", Json{{"kind", "toast"}, {"msg", "hi"}}, kInboxLimits.messages},
      {"10 KB toast", big, kInboxLimits.bytes / molvex_core::page_message_weight(big)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, inbox] = make_host_inbox();
    std::size_t accepted = 0;
    for (int i = 0; i < 10000; ++i) accepted += sender.send(c.message);
    EXPECT_EQ(accepted, c.queued);
    EXPECT_EQ(inbox.queue->size(), c.queued);
    // A message the session has taken and handled makes room for one more.
    ASSERT_TRUE(inbox.queue->try_pop());
    EXPECT_TRUE(sender.send(c.message));
    EXPECT_FALSE(sender.send(c.message));
  }
}

TEST(HostInbox, TheViewersEndGetsInOnceAFloodFilledIt) {
  auto [sender, inbox] = make_host_inbox();
  for (std::size_t i = 0; i < kInboxLimits.messages; ++i) ASSERT_TRUE(sender.send(Json{{"kind", "toast"}}));
  EXPECT_FALSE(sender.send(Json{{"kind", "toast"}}));
  EXPECT_TRUE(sender.send(Json{{"kind", "hangup"}, {"reason", "closed"}}));
  EXPECT_FALSE(sender.send(Json{{"kind", "bye"}})) << "only one goes past the limits";
  EXPECT_EQ(inbox.queue->size(), kInboxLimits.messages + 1);
}

}  // namespace
}  // namespace molvex_host
