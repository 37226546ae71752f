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

}  // namespace
}  // namespace molvex_viewer
