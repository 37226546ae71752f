// The viewer's handling of challenges, results and offers on one core state.
#include <gtest/gtest.h>

#include "core/rtc_relay.hpp"
#include "core/viewer_verify.hpp"
#include "tests/core/state_fixture.hpp"

namespace molvex_core {
namespace {

using namespace testing;

class ViewerStepsTest : public StateFixture {
 protected:
  OutgoingSession& session() { return state.outgoing.at(0); }
  std::vector<Json> page() { return {session().page_queue.begin(), session().page_queue.end()}; }
};

TEST_F(ViewerStepsTest, ChallengeNonceAndHostTexts) {
  struct Case {
    const char* name;
    Json nonce;
    bool taken;
  };
  const Case cases[] = {
      {"16 hex digits", std::string(16, 'a'), true},
      {"128 mixed-case digits", std::string(64, 'A') + std::string(64, 'f'), true},
      {"15 digits", std::string(15, 'a'), false},
      {"129 digits", std::string(129, '0'), false},
      {"not hexadecimal", std::string(31, '0') + "g", false},
      {"a number", 1234567890123456, false},
      {"absent", Json(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.outgoing.clear();
    auto& s = add_outgoing("c1", OutgoingState::connecting);
    s.peer_name = "旧名字";
    s.peer_platform = "win";
    Json data = {{"kind", "challenge"}, {"ys", {{"temp", "00"}}}, {"hostName", ""}, {"hostPlatform", "macos"}};
    if (!c.nonce.is_null()) data["nonce"] = c.nonce;
    session_handle_challenge(state, 0, data);
    EXPECT_EQ(session().state, c.taken ? OutgoingState::challenged : OutgoingState::connecting);
    EXPECT_EQ(page().size(), c.taken ? 1u : 0u);
    if (c.taken) {
      EXPECT_EQ(page()[0], (Json{{"kind", "challenge"}, {"nonce", c.nonce}, {"hostName", "旧名字"},
                                 {"hostPlatform", "win"}, {"autoAuth", false}}));
    }
  }
  // A long host name is clipped; a known platform replaces the old one.
  session_handle_challenge(state, 0, Json{{"kind", "challenge"}, {"nonce", std::string(32, 'b')},
                                          {"hostName", std::string(70, 'n')}, {"hostPlatform", "mac"}});
  EXPECT_EQ(session().peer_name, std::string(64, 'n'));
  EXPECT_EQ(session().peer_platform, "mac");
}

TEST_F(ViewerStepsTest, ResultsAndOffersOutOfTurnAreIgnored) {
  add_outgoing("c1", OutgoingState::connecting);
  session_handle_auth_result(state, 0, Json{{"kind", "auth-result"}, {"ok", true}, {"via", "temp"}, {"confirm", std::string(64, '0')}});
  session_handle_offer(state, 0, Json{{"kind", "offer"}, {"sdp", "v=0"}, {"fmac", std::string(64, '0')}});
  EXPECT_EQ(session().state, OutgoingState::connecting);
  EXPECT_TRUE(page().empty());
  EXPECT_TRUE(sent.empty());
  // A refusal reaches the page in any live state, with the reason clipped and the count copied.
  session_handle_auth_result(state, 0, Json{{"kind", "auth-result"}, {"ok", "yes"}, {"reason", std::string(40, 'r')}, {"remaining", 2.5}});
  ASSERT_EQ(page().size(), 1u);
  EXPECT_EQ(page()[0], (Json{{"kind", "auth-result"}, {"ok", false}, {"reason", std::string(32, 'r')}, {"remaining", 2.5}}));
}

TEST_F(ViewerStepsTest, AnUnanswerableChallengeStillGetsAnAnswer) {
  add_outgoing("c1", OutgoingState::connecting);
  session_handle_challenge(state, 0, Json{{"kind", "challenge"}, {"nonce", std::string(32, 'c')}, {"ys", {{"temp", "zz"}}}});
  session_answer_challenge(state, 0, "ABCD2345", false);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["data"], (Json{{"kind", "auth"}, {"xs", Json::object()}, {"tags", Json::object()}}));
  EXPECT_FALSE(session().nonce.has_value());  // answered once
  EXPECT_FALSE(session().candidate_keys.has_value());
  session_answer_challenge(state, 0, "ABCD2345", false);
  EXPECT_EQ(sent.size(), 1u);
}

}  // namespace
}  // namespace molvex_core
