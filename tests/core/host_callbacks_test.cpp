/*
 * Tests the callbacks through which the host side of a remote session hands signalling, connection
 * and end events to the core. A table test pins which peer messages pass the kind and size filter.
 * The fixture tests push sessions straight into the core's incoming table under CoreLock, call
 * host_send_signal, host_on_connected and host_on_end, and then read what the loopback link sent
 * and which UI events reached the sink. An offer is forwarded with a fingerprint MAC made from the
 * session key, or its session is ended with an "insecure" bye.
 */
#include "core/host_callbacks.hpp"

#include <gtest/gtest.h>

#include "core/auth/fingerprint_mac.hpp"
#include "tests/core/core_fixture.hpp"
#include "tests/core/state_fixture.hpp"

namespace molvex_core {
namespace {

using namespace testing;

// An SDP with a sha-256 fingerprint attribute; this offer is forwarded with an fmac, while the
// "bare" offer below has no such line and ends its session.
constexpr const char* kSdp =
    "v=0\r\na=fingerprint:sha-256 AB:CD:EF\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n";

TEST(PeerMessageCheck, Table) {
  const std::vector<std::pair<Json, bool>> cases = {
      {Json{{"kind", "ice"}, {"candidate", {{"candidate", "x"}}}}, true},
      {Json{{"kind", "answer"}}, false},  // not one of the allowed kinds
      {Json{{"kind", "auth"}}, false},
      {Json{{"kind", 3}}, false},
      {Json::array({"ice"}), false},
      {Json("ice"), false},
      {Json{{"kind", std::string(33, 'i')}}, false},
      {Json{{"kind", "hangup"}, {"pad", std::string(61440, 'x')}}, false},
      {Json{{"kind", "hangup"}, {"pad", std::string(61400, 'x')}}, true},
  };
  for (const auto& [message, ok] : cases) {
    // The two hangup cases differ only in pad length, 61440 against 61400 characters, so the size
    // cap the check applies lies between them.
    EXPECT_EQ(peer_message_check(message, {"offer", "ice", "hangup"}), ok) << message.dump().substr(0, 60);
  }
}

class HostCallbacksTest : public CoreFixture {
 protected:
  // Skips authentication and confirmation entirely: the session is active at once with a fixed
  // peer id, and the key is optional so that a keyless case can be built.
  void add_active(const std::string& id, std::optional<SessionKey> key) {
    CoreLock lock(core);
    IncomingSession s;
    s.conn_id = id;
    s.peer_id = "987654321";
    s.state = IncomingState::active;
    s.session_key = key;
    lock->incoming.push_back(s);
  }
};

TEST_F(HostCallbacksTest, OffersCarryTheirFingerprintMacOrEndTheSession) {
  start();
  install_sink();
  link.set_connected(true);
  SessionKey key{};
  key[0] = 7;
  add_active("good", key);
  add_active("bare", key);
  add_active("keyless", std::nullopt);

  host_send_signal(core, "good", Json{{"kind", "offer"}, {"sdp", kSdp}});
  host_send_signal(core, "good", Json{{"kind", "answer"}, {"sdp", kSdp}});  // hosts never answer
  host_send_signal(core, "good", Json{{"kind", "ice"}, {"candidate", nullptr}});
  host_send_signal(core, "bare", Json{{"kind", "offer"}, {"sdp", "v=0\r\n"}});
  host_send_signal(core, "keyless", Json{{"kind", "offer"}, {"sdp", kSdp}});
  // A connection id not in the incoming table sends nothing at all.
  host_send_signal(core, "unknown", Json{{"kind", "ice"}});

  auto sent = link.take_sent();
  // Four messages: the good offer, the good ice, and one bye each for "bare" and "keyless"; the
  // answer and the unknown ice produce nothing.
  ASSERT_EQ(sent.size(), 4u);
  const Json& offer = sent[0]["data"];
  EXPECT_EQ(offer["sdp"], kSdp);
  // The MAC checks out only with the same key, the "offer" label and the unchanged SDP.
  EXPECT_TRUE(auth::verify_fingerprint_mac(key, "offer", kSdp, offer["fmac"].get<std::string>()));
  EXPECT_EQ(sent[1]["data"], (Json{{"kind", "ice"}, {"candidate", nullptr}}));
  EXPECT_EQ(sent[2], (Json{{"type", "bye"}, {"connId", "bare"}, {"reason", "insecure"}}));
  EXPECT_EQ(sent[3], (Json{{"type", "bye"}, {"connId", "keyless"}, {"reason", "insecure"}}));
  CoreLock lock(core);
  // Only "good" is left, because refusing an offer also removes its session.
  ASSERT_EQ(lock->incoming.size(), 1u);
}

TEST_F(HostCallbacksTest, ConnectedJoinsTheHostListAndEndDefaultsItsReason) {
  start();
  install_sink();
  link.set_connected(true);
  add_active("s", std::nullopt);
  host_on_connected(core, "s");
  // An empty reason is sent as "host-closed", and HostStop comes before the emptied host list.
  host_on_end(core, "s", "");
  host_on_end(core, "s", "again");  // gone: ignored
  sync_pump();
  auto seen = events();
  ASSERT_EQ(kinds(seen), (std::vector<std::size_t>{kHostSessions, kHostStop, kHostSessions}));
  EXPECT_EQ(std::get<ui::HostSessions>(seen[0]).list.at(0)["connId"], "s");
  auto sent = link.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["reason"], "host-closed");
}

}  // namespace
}  // namespace molvex_core
