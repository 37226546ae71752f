// Server and peer messages that are malformed, unexpected or meant for someone else are dropped:
// nothing crashes and the running session is not touched.
#include "core/host_callbacks.hpp"
#include "core/shell_commands.hpp"
#include "tests/core/verify/verify_scenarios.hpp"

namespace molvex_core::testing {
namespace {

// Each case is pushed from the server side to one core and settled on its own, and after every
// case the checks below must still hold: the viewer stays active, the host keeps its one incoming
// session under the same connId, and no host stop, host signal, hangup or bye appears.
TEST_P(VerifyScenario, MalformedAndStrayMessagesChangeNothing) {
  start();
  const std::string label = establish();
  const std::string conn = host_conn_id();
  const std::string host_id = cores->device_id(kHost), viewer_id = cores->device_id(kViewer);
  // Builds a well-formed signal envelope for the live connId, so a case can vary only its sender
  // or its data.
  auto signal = [&](const std::string& from, Json data) {
    return Json{{"type", "signal"}, {"connId", conn}, {"from", from}, {"data", std::move(data)}};
  };
  // `to` is the index of the receiving core, kHost or kViewer.
  struct Case {
    const char* name;
    std::size_t to;
    Json message;
  };
  // The cases cover the envelope's shape, the signal data, connIds that match no live session,
  // senders other than the peer, kinds that an Active session no longer expects, and incoming
  // messages with an ID of the wrong length or a connId already in use.
  const std::vector<Case> cases = {
      {"not an object", kViewer, Json::array({1, 2})},
      {"no type", kHost, Json{{"connId", conn}}},
      {"type not a string", kHost, Json{{"type", 5}}},
      {"unknown type", kViewer, Json{{"type", "reboot"}}},
      {"signal without data", kViewer, Json{{"type", "signal"}, {"connId", conn}}},
      {"data not an object", kViewer, Json{{"type", "signal"}, {"connId", conn}, {"data", "offer"}}},
      {"data without kind", kHost, signal(viewer_id, Json{{"sdp", "x"}})},
      {"kind not a string", kHost, signal(viewer_id, Json{{"kind", 3}})},
      {"another session's connId", kHost, Json{{"type", "signal"}, {"connId", "someone-else"}, {"from", viewer_id},
                                               {"data", {{"kind", "hangup"}}}}},
      {"connId missing", kViewer, Json{{"type", "signal"}, {"from", host_id}, {"data", {{"kind", "hangup"}}}}},
      {"from another device", kHost, signal("111222333", Json{{"kind", "hangup"}, {"reason", "x"}})},
      {"from true", kViewer, signal("", Json{{"kind", "hangup"}})},  // replaced below
      {"from a number", kViewer, Json{{"type", "signal"}, {"connId", conn}, {"from", 42}, {"data", {{"kind", "hangup"}}}}},
      {"challenge after acceptance", kViewer, signal(host_id, Json{{"kind", "challenge"}, {"nonce", std::string(32, 'a')}})},
      {"auth-result after acceptance", kViewer, signal(host_id, Json{{"kind", "auth-result"}, {"ok", true}})},
      {"offer from the viewer", kHost, signal(viewer_id, Json{{"kind", "offer"}, {"sdp", test_sdp()}})},
      {"auth after acceptance", kHost, signal(viewer_id, Json{{"kind", "auth"}, {"xs", Json::object()}, {"tags", Json::object()}})},
      {"bye for nobody", kViewer, Json{{"type", "bye"}, {"connId", "nobody"}}},
      {"incoming with a short ID", kHost, Json{{"type", "incoming"}, {"connId", "c1"}, {"from", "12345678"}}},
      {"incoming with a long connId", kHost, Json{{"type", "incoming"}, {"connId", std::string(129, 'c')}, {"from", "123456789"}}},
      {"incoming reusing a live connId", kHost, Json{{"type", "incoming"}, {"connId", conn}, {"from", "123456789"}}},
      {"connect-error for a host session", kHost, Json{{"type", "connect-error"}, {"connId", conn}, {"reason", "offline"}}},
      {"presence without an object", kViewer, Json{{"type", "presence"}, {"online", Json::array()}}},
      {"error from the server", kViewer, Json{{"type", "error"}, {"message", {{"nested", true}}}}},
  };
  // Taken by value so that one case's message can be patched before it is sent.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    // The signal helper only takes a string sender, so the boolean "from" is set here.
    if (std::string(c.name) == "from true") c.message["from"] = true;
    transport->server_push(c.to, c.message);
    ASSERT_TRUE(cores->settle());
    EXPECT_EQ(viewer_state(label), OutgoingState::active);
    EXPECT_EQ(incoming_count(), 1u);
    EXPECT_EQ(host_conn_id(), conn);
    EXPECT_TRUE(host_events<ui::HostStop>().empty());
    EXPECT_TRUE(host_events<ui::HostSignal>().empty());
    EXPECT_TRUE(page_kinds(label, "hangup").empty());
    EXPECT_TRUE(page_kinds(label, "bye").empty());
  }
  // Still exactly the one HostStart and the one auth-result that establish() produced, so no case
  // started or verified a second session.
  EXPECT_EQ(host_events<ui::HostStart>().size(), 1u);
  EXPECT_EQ(page_kinds(label, "auth-result").size(), 1u);
  // The session still works afterwards.
  host_send_signal(cores->core(kHost), conn, Json{{"kind", "offer"}, {"sdp", test_sdp()}});
  ASSERT_TRUE(cores->settle());
  EXPECT_EQ(page_kinds(label, "offer").size(), 1u);
}

// An empty or zero "from" is not checked; of the other kinds of an Active session, only those the
// page acts on reach it.
TEST_P(VerifyScenario, UncheckedSenderAndOnlyThePagesKindsReachIt) {
  // An Active session is needed here, since only then do its signals go on to the page.
  start();
  const std::string label = establish();
  const std::string conn = host_conn_id();
  // A "from" of "" or 0 is let through, so the toast and the ice candidate are still delivered.
  transport->server_push(kViewer, Json{{"type", "signal"}, {"connId", conn}, {"from", ""}, {"data", {{"kind", "toast"}, {"msg", "hi"}}}});
  transport->server_push(kViewer, Json{{"type", "signal"}, {"connId", conn}, {"from", 0}, {"data", {{"kind", "ice"}, {"candidate", nullptr}}}});
  // The same unchecked sender carrying kinds that the page does not act on.
  for (const char* kind : {"hangup", "bye", "x-unknown"}) {
    transport->server_push(kViewer, Json{{"type", "signal"}, {"connId", conn}, {"from", 0}, {"data", {{"kind", kind}, {"reason", "r"}}}});
  }
  ASSERT_TRUE(cores->settle());
  EXPECT_EQ(page_kinds(label, "toast"), (std::vector<Json>{{{"kind", "toast"}, {"msg", "hi"}}}));
  EXPECT_EQ(page_kinds(label, "ice").size(), 1u);
  // None of the three is forwarded, and the session is still active afterwards.
  for (const char* kind : {"hangup", "bye", "x-unknown"}) EXPECT_TRUE(page_kinds(label, kind).empty()) << kind;
  EXPECT_EQ(viewer_state(label), OutgoingState::active);
}

}  // namespace
}  // namespace molvex_core::testing
