#include "core/viewer_connect.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "tests/core/state_fixture.hpp"

namespace molvex_core {
namespace {

using namespace testing;

TEST(NewConnId, IsAVersion4Uuid) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = new_conn_id();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

class ViewerConnectTest : public StateFixture {};

TEST_F(ViewerConnectTest, StartResetsTheSessionArmsTheTimerAndSendsConnect) {
  auto& s = add_outgoing("c", OutgoingState::challenged);
  s.nonce = "n";
  s.session_key = SessionKey{};
  s.remember = true;
  s.page_queue.push_back(Json{{"kind", "x"}});
  session_start_connect(state, "c");
  const auto& after = state.outgoing[0];
  EXPECT_EQ(after.state, OutgoingState::connecting);
  EXPECT_FALSE(after.nonce);
  EXPECT_FALSE(after.session_key);
  EXPECT_TRUE(after.remember);
  EXPECT_EQ(after.page_queue.size(), 1u);
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  const auto& timer = std::get<ui::Timer>(events[0]);
  EXPECT_EQ(timer.delay_ms, kConnectTimeoutMs);
  EXPECT_EQ(std::get<ConnectTimeout>(timer.kind).conn_id, "c");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Json{{"type", "connect"}, {"targetId", "123456789"}, {"connId", "c"}}));
}

TEST_F(ViewerConnectTest, StartWhileOfflineEndsTheSessionForThePage) {
  connected = false;
  add_outgoing("c", OutgoingState::connecting);
  session_start_connect(state, "c");
  EXPECT_EQ(state.outgoing[0].state, OutgoingState::ended);
  EXPECT_EQ(state.outgoing[0].page_queue.back(), (Json{{"kind", "connect-error"}, {"reason", "server-offline"}}));
  EXPECT_EQ(kinds(take_events()), (std::vector<std::size_t>{kTimer, kStateChanged}));
}

TEST_F(ViewerConnectTest, ClosingTheWindowSaysByeOnceAndAlwaysClosesIt) {
  add_outgoing("c", OutgoingState::active);
  session_viewer_close(state, "viewer-c", "user");
  session_viewer_close(state, "viewer-c", "user");
  session_viewer_close(state, "viewer-none", "user");
  EXPECT_TRUE(state.outgoing[0].window_closing);
  EXPECT_EQ(kinds(take_events()), (std::vector<std::size_t>{kStateChanged, kCloseWindow, kCloseWindow}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["reason"], "user");
}

}  // namespace
}  // namespace molvex_core
