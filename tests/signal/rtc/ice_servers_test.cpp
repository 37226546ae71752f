/*
 * Tests parse a JSON list of ICE servers into entries with URLs, username and credential. Only
 * stun: and turn: URLs are kept, exactly as received, and turn URLs with transport=tcp in any case
 * are dropped. Non-string URLs are skipped, and an entry left with no usable URL is dropped. Only
 * the first sixteen list elements are read, so an unusable one among them shrinks the result
 * instead of letting a later element in.
 */
#include "signal/rtc/ice_servers.hpp"

#include <gtest/gtest.h>

namespace rtc = molvex_signal::rtc;
using json = nlohmann::ordered_json;

namespace {

TEST(IceServers, KeepsUsableUrlsAsReceived) {
  struct Case {
    const char* why;
    json list;
    std::vector<std::vector<std::string>> urls;  // per entry
  };
  // A non-array list, non-object elements, urls that are neither string nor array, and URLs that
  // do not begin directly with a stun: or turn: scheme all yield no servers.
  const Case cases[] = {
      {"not an array", json::object({{"urls", "stun:a"}}), {}},
      {"string urls", json::array({{{"urls", "stun:a.example:3478"}}}), {{"stun:a.example:3478"}}},
      {"scheme in upper case kept unchanged", json::array({{{"urls", "STUN:A.example"}}}), {{"STUN:A.example"}}},
      {"turns and stuns dropped, TCP in any case dropped",
       json::array({{{"urls", {"turns:t:5349", "stuns:s", "turn:t?transport=TCP", "turn:t?transport=udp", "turn:t"}}}}),
       {{"turn:t?transport=udp", "turn:t"}}},
      {"non-string urls skipped, entry with none dropped",
       json::array({{{"urls", {1, 2}}}, {{"urls", {3, "stun:b"}}}}), {{"stun:b"}}},
      {"bad elements", json::array({"stun:x", 5, json::object(), {{"urls", 7}}, {{"urls", nullptr}}}), {}},
      {"other schemes", json::array({{{"urls", {"http://x", "stun", " stun:x"}}}}), {}},
  };
  for (const auto& c : cases) {
    auto servers = rtc::ice_servers_from_json(c.list);
    ASSERT_EQ(servers.size(), c.urls.size()) << c.why;
    for (size_t i = 0; i < servers.size(); ++i) EXPECT_EQ(servers[i].urls, c.urls[i]) << c.why;
  }
}

TEST(IceServers, ReadsOnlyTheFirstSixteenElements) {
  json twenty = json::array();
  for (int i = 0; i < 20; ++i) twenty.push_back({{"urls", "stun:s" + std::to_string(i)}});
  auto servers = rtc::ice_servers_from_json(twenty);
  // Twenty elements give sixteen servers; the last is stun:s15, from the sixteenth element.
  ASSERT_EQ(servers.size(), 16u);
  EXPECT_EQ(servers[15].urls[0], "stun:s15");

  // An unusable element among the first 16 is not replaced by the 17th.
  twenty[0] = json::object({{"urls", "turns:x"}});
  servers = rtc::ice_servers_from_json(twenty);
  ASSERT_EQ(servers.size(), 15u);
  EXPECT_EQ(servers[0].urls[0], "stun:s1");
}

// Username and credential are taken only when they are JSON strings; a number or null leaves each
// one empty.
TEST(IceServers, CredentialsOnlyFromStrings) {
  auto servers = rtc::ice_servers_from_json(json::parse(
      R"([{"urls":["turn:r:3478"],"username":"u","credential":"p"},{"urls":"stun:s","username":5,"credential":null}])"));
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].username, "u");
  EXPECT_EQ(servers[0].credential, "p");
  EXPECT_EQ(servers[1].username, "");
  EXPECT_EQ(servers[1].credential, "");
}

}  // namespace
