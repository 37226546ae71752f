/*
 * Checks the address helpers and the JSON object the core builds for its page. url_host and
 * server_insecure are driven by tables of URLs; app_state_json is read back from the
 * StateFixture's state after each test sets the fixture's clock (time), its session helpers or its
 * connection fields (connected, last_error, failure).
 */
#include "core/app_state.hpp"

#include <gtest/gtest.h>

#include "tests/core/state_fixture.hpp"

namespace molvex_core {
namespace {

using namespace testing;

// Per the table, url_host lowercases scheme and host and drops the user part up to the last '@',
// the port, path, query and fragment. IPv6 brackets come off even when unclosed, and an empty host
// gives nullopt.
TEST(UrlHost, SplitsSchemeAndHost) {
  struct Case {
    const char* url;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const std::vector<Case> cases = {
      {"WS://User:pw@Host.Example:80/x?y#z", std::pair{"ws", "host.example"}},
      {"wss://[::1]:443/ws", std::pair{"wss", "::1"}},
      {"ws://[fe80::1", std::pair{"ws", "fe80::1"}},
      {"ws://a@b@c.local/", std::pair{"ws", "c.local"}},
      {"no-scheme", std::nullopt},
      {"ws://:80/", std::nullopt},
      {"ws://user@/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_host(c.url), c.want) << c.url;
}

TEST(ServerInsecure, OnlyPlainSocketsToPublicHosts) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"ws://192.168.1.5:7788", false}, {"ws://172.20.0.1", false},     {"ws://[::1]:7788/ws", false},
      {"ws://box.local", false},        {"ws://me@box.local:1/", false}, {"ws://localhost", false},
      {"ws://10.1.2.3", false},         {"ws://169.254.0.9", false},     {"ws://[fd12:3::1]/", false},
      {"ws://[fe80::1]/", false},       {"ws://172.32.0.1", true},       {"ws://172.1.0.1", true},
      {"ws://172.016.0.1", true},       {"ws://example.com", true},      {"ws://local", true},
      {"wss://example.com", false},     {"garbage", false},
  };
  for (const auto& [url, insecure] : cases) EXPECT_EQ(server_insecure(url), insecure) << url;
}

class AppStateTest : public StateFixture {};

TEST_F(AppStateTest, OverrideLocksTheServerAddress) {
  state.store.config.server_url = "wss://configured.example";
  state.server_override = "ws://override.example";
  Json j = app_state_json(state);
  EXPECT_EQ(j["serverUrl"], "ws://override.example");
  EXPECT_EQ(j["serverUrlLocked"], true);
  EXPECT_EQ(j["serverInsecure"], true);
  EXPECT_EQ(j["serverSecure"], false);
}

// A stored password marked for reset is not reported as present.
TEST_F(AppStateTest, EncPasswordAsksForReset) {
  state.store.config.fixed_password = "enc:abcd";
  state.store.fixed_password_needs_reset = true;
  Json j = app_state_json(state);
  EXPECT_EQ(j["hasFixedPassword"], false);
  EXPECT_EQ(j["fixedPasswordNeedsReset"], true);
}

// The lock is read against the fixture clock when the JSON is built, so at exactly the deadline it
// already reads 0.
TEST_F(AppStateTest, ExpiredLockoutShowsZeroBeforeItsTimerFires) {
  state.global_locked_until = time->now_ms() + 1000;
  EXPECT_EQ(app_state_json(state)["hostLockedUntil"], time->now_ms() + 1000);
  time->advance(1000);
  EXPECT_EQ(app_state_json(state)["hostLockedUntil"], 0);
}

// Only the two active sessions appear. The incoming one is listed first although it was added
// later, and the controller entry carries exactly these five keys.
TEST_F(AppStateTest, ActiveSessionsListIncomingFirstAndOnlyActiveOnes) {
  auto& out = add_outgoing("out", OutgoingState::active);
  out.started_at = 5;
  out.peer_name = "远端";
  add_outgoing("out-pending", OutgoingState::challenged);
  time->advance(100);
  add_incoming("in", IncomingState::active);
  add_incoming("in-pending", IncomingState::awaiting_confirm);
  last_error = "无法连接信令服务器";
  Json j = app_state_json(state);
  ASSERT_EQ(j["activeSessions"].size(), 2u);
  EXPECT_EQ(j["activeSessions"][0]["role"], "host");
  EXPECT_EQ(j["activeSessions"][1],
            (Json{{"connId", "out"}, {"role", "controller"}, {"peerId", "123456789"}, {"peerName", "远端"},
                  {"startedAt", 5}}));
  EXPECT_EQ(j["serverError"], "无法连接信令服务器");
  EXPECT_EQ(j["online"], true);
}

// A failed connection carries its cause and the time of the next attempt, after the keys the
// page already knew; without a failure they read null and 0.
TEST_F(AppStateTest, ConnectionFailureCarriesItsCauseAndTheNextAttempt) {
  // Being offline with no last_error leaves all three failure keys at their empty values.
  connected = false;
  Json quiet = app_state_json(state);
  EXPECT_EQ(quiet["serverError"], nullptr);
  EXPECT_EQ(quiet["serverErrorDetail"], nullptr);
  EXPECT_EQ(quiet["serverRetryAt"], 0);
  last_error = "无法连接信令服务器";
  failure = SignalFailure{"连接被拒绝；系统信息：127.0.0.1:1：Connection refused", 1797300000000};
  Json j = app_state_json(state);
  EXPECT_EQ(j["online"], false);
  EXPECT_EQ(j["serverError"], "无法连接信令服务器");
  EXPECT_EQ(j["serverErrorDetail"], "连接被拒绝；系统信息：127.0.0.1:1：Connection refused");
  EXPECT_EQ(j["serverRetryAt"], 1797300000000);
  // The key order is checked by iterating the object, so this relies on the object keeping
  // insertion order; sorted keys would not end in this order.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 5, keys.end()),
            (std::vector<std::string>{"fixedPasswordNeedsReset", "serverErrorDetail", "serverRetryAt",
                                      "fixedPasswordUnavailable", "keyringUnlock"}));
}

}  // namespace
}  // namespace molvex_core
