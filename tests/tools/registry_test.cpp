#include "tools/signal_server/registry.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace molvex_tools {
namespace {

// The registry without sockets: what it sends to whom, and whom it closes.
struct Recorder {
  std::vector<std::pair<ConnId, Json>> sent;
  std::vector<ConnId> closed;
  Outbox outbox() {
    return Outbox{[this](ConnId c, std::string text) { sent.emplace_back(c, Json::parse(text)); },
                  [this](ConnId c) { closed.push_back(c); }};
  }
  Json last_to(ConnId c) const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
      if (it->first == c) return it->second;
    return nullptr;
  }
};

TEST(Registry, CloseOfAKickedConnectionLeavesTheDeviceOnline) {
  Recorder r;
  Registry registry({}, r.outbox());
  registry.on_open(1);
  registry.on_text(1, R"({"type":"register","name":"a"})");
  Json first = r.last_to(1);
  std::string id = first["deviceId"], key = first["deviceKey"];
  registry.on_open(2);
  registry.on_text(2, Json{{"type", "register"}, {"deviceId", id}, {"deviceKey", key}}.dump());
  EXPECT_EQ(r.last_to(1)["type"], "kicked");
  EXPECT_EQ(r.closed, std::vector<ConnId>{1});
  // Late traffic and the close of the old connection change nothing for the device.
  registry.on_text(1, R"({"type":"ping"})");
  EXPECT_EQ(r.last_to(1)["type"], "kicked");
  registry.on_close(1);
  EXPECT_EQ(registry.connection_of(id), 2u);
  registry.on_close(2);
  EXPECT_EQ(registry.connection_of(id), 0u);
}

TEST(Registry, SessionLimitPerDevice) {
  Recorder r;
  RegistryConfig config;
  config.max_sessions_per_device = 2;
  Registry registry(config, r.outbox());
  registry.on_open(1);
  registry.on_text(1, R"({"type":"register"})");
  registry.on_open(2);
  registry.on_text(2, R"({"type":"register"})");
  std::string host = r.last_to(2)["deviceId"];
  for (int i = 0; i < 3; ++i)
    registry.on_text(1, Json{{"type", "connect"}, {"targetId", host}, {"connId", std::to_string(i)}}.dump());
  EXPECT_EQ(registry.session_count(), 2u);
  EXPECT_EQ(r.last_to(1)["reason"], "too-many-sessions");
}

// Counted failure: the viewer's connection ends after N steps of a session; whatever N, no session
// is left behind and the host hears "peer-offline" exactly when a session existed.
TEST(Registry, ViewerLostAfterEveryStepLeavesNoSession) {
  for (int cut = 0; cut <= 4; ++cut) {
    Recorder r;
    Registry registry({}, r.outbox());
    registry.on_open(1);
    registry.on_text(1, R"({"type":"register","name":"host"})");
    std::string host = r.last_to(1)["deviceId"];
    registry.on_open(2);
    const std::vector<std::string> steps = {
        R"({"type":"register","name":"viewer"})",
        Json{{"type", "connect"}, {"targetId", host}, {"connId", "s"}}.dump(),
        R"({"type":"signal","connId":"s","data":{"kind":"auth"}})",
        R"({"type":"bye","connId":"s","reason":"closed"})",
    };
    for (int i = 0; i < cut; ++i) registry.on_text(2, steps[i]);
    const bool session_open = cut == 2 || cut == 3;  // after "connect", before "bye"
    std::size_t sent_to_host = r.sent.size();
    registry.on_close(2);
    EXPECT_EQ(registry.session_count(), 0u) << "cut " << cut;
    bool host_told = r.sent.size() > sent_to_host && r.last_to(1)["reason"] == "peer-offline";
    EXPECT_EQ(host_told, session_open) << "cut " << cut;
  }
}


std::string signal_frame(const Json& data) { return Json{{"type", "signal"}, {"connId", "s"}, {"data", data}}.dump(); }

// Two registered devices with a session "s" between them: connection 1 is the host, 2 the viewer.
struct Pair {
  explicit Pair(RegistryConfig config) : registry(std::move(config), r.outbox()) {
    registry.on_open(1);
    registry.on_text(1, R"({"type":"register","name":"host"})");
    registry.on_open(2);
    registry.on_text(2, R"({"type":"register","name":"viewer"})");
    registry.on_text(2, Json{{"type", "connect"}, {"targetId", r.last_to(1)["deviceId"]}, {"connId", "s"}}.dump());
  }
  // How many of the signals were relayed to the other side.
  std::size_t relay(ConnId from, const Json& data, int times) {
    const ConnId to = from == 1 ? 2 : 1;
    const std::string text = signal_frame(data);
    auto relayed = [&] {
      return std::count_if(r.sent.begin(), r.sent.end(), [&](const auto& m) { return m.first == to && m.second["type"] == "signal"; });
    };
    const auto before = relayed();
    for (int i = 0; i < times; ++i) registry.on_text(from, text);
    return static_cast<std::size_t>(relayed() - before);
  }
  Recorder r;
  Registry registry;
};

// A connection relays a burst and then a steady rate, in bytes and in messages; honest signalling
// stays far inside it, and one side's flood does not spend the other side's budget.
TEST(Registry, EachConnectionRelaysWithinItsBudget) {
  std::uint64_t now = 1000;
  RegistryConfig config;
  config.now_ms = [&now] { return now; };
  const Json candidate{{"kind", "ice"}, {"candidate", {{"candidate", "candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host"}, {"sdpMid", "0"}}}};
  const Json offer{{"kind", "offer"}, {"sdp", std::string(60 * 1024, 'o')}, {"fmac", std::string(64, 'f')}};
  const Json big{{"kind", "x-flood"}, {"pad", std::string(130000, 'x')}};
  const Json empty{{"kind", "x"}};
  {
    // Honest: ten sessions' offers and candidates from one host at once.
    Pair p(config);
    EXPECT_EQ(p.relay(1, offer, 10), 10u);
    EXPECT_EQ(p.relay(1, candidate, 300), 300u);
  }
  struct Case {
    const char* name;
    const Json* data;
    std::size_t burst, per_second;  // messages relayed at once, then in each second after
    int tries;
  };
  const Case cases[] = {
      {"130 KB signals", &big, config.relay_burst_bytes / signal_frame(big).size(),
       config.relay_bytes_per_s / signal_frame(big).size(), 40},
      {"empty signals", &empty, config.relay_burst_messages, config.relay_messages_per_s, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(config);
    const std::size_t first = p.relay(2, *c.data, c.tries);
    EXPECT_GE(first, c.burst - 1);
    EXPECT_LE(first, c.burst + 1);
    EXPECT_EQ(p.relay(2, *c.data, 100), 0u);
    now += 1000;
    const std::size_t later = p.relay(2, *c.data, c.tries);
    EXPECT_GE(later, c.per_second - 1);
    EXPECT_LE(later, c.per_second + 1);
    // The other side and the session itself are untouched.
    EXPECT_EQ(p.relay(1, candidate, 10), 10u);
    EXPECT_EQ(p.registry.session_count(), 1u);
  }
}

}  // namespace
}  // namespace molvex_tools

namespace molvex_tools {
namespace {

TEST(Registry, PlatformIsCappedAndOfflineRecordsAreBounded) {
  Recorder r;
  RegistryConfig config;
  config.max_offline_devices = 2;
  Registry registry(config, r.outbox());
  std::vector<std::pair<std::string, std::string>> ids;
  for (ConnId c = 1; c <= 5; ++c) {
    registry.on_open(c);
    registry.on_text(c, Json{{"type", "register"}, {"platform", std::string(c == 1 ? 100 * 1024 : 5, 'p')}}.dump());
    Json reply = r.last_to(c);
    ids.emplace_back(reply["deviceId"], reply["deviceKey"]);
  }
  // The 100 KB platform was not kept: a viewer sees it as empty.
  registry.on_text(2, Json{{"type", "connect"}, {"targetId", ids[0].first}, {"connId", "c1"}}.dump());
  EXPECT_EQ(r.last_to(1)["fromPlatform"], "ppppp");
  registry.on_text(1, Json{{"type", "connect"}, {"targetId", ids[1].first}, {"connId", "c2"}}.dump());
  EXPECT_EQ(r.last_to(2)["fromPlatform"], "");
  for (ConnId c = 1; c <= 5; ++c) registry.on_close(c);
  EXPECT_EQ(registry.device_count(), 2u);  // only the two most recently gone are kept
  // A dropped device comes back under its own ID with its key.
  registry.on_open(6);
  registry.on_text(6, Json{{"type", "register"}, {"deviceId", ids[0].first}, {"deviceKey", ids[0].second}}.dump());
  EXPECT_EQ(r.last_to(6)["deviceId"], ids[0].first);
  EXPECT_EQ(registry.device_count(), 3u);
}

}  // namespace
}  // namespace molvex_tools
