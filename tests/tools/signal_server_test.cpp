/*
 * Tests run a SignalServer in-process and talk to it over real WebSocket connections, checking
 * each reply by its "type" field. The fixture starts one server per test with a fixed ICE list and
 * TTL. Devices register through connect_and_register, then exchange JSON messages to cover
 * registration and reclaimed IDs, presence, routing of a session through connect, signal and bye,
 * kicks, malformed frames, frames injected by the test, server behaviours switched with
 * set_behaviour, and TLS. The last suites start their own servers with one ServerOptions limit
 * lowered, and some drive a raw socket so that the server's replies go unread.
 */
#include "tools/signal_server/signal_server.hpp"

#include <gtest/gtest.h>

#include "signal/testing/test_pki.hpp"
#include "tools/signal_server/testing/ws_test_client.hpp"

namespace molvex_tools {
namespace {

using testing::connect_and_register;
using testing::Registered;
using testing::WsTestClient;
using namespace std::chrono_literals;

// Two entries in different shapes, a STUN one with a string "urls" and a TURN one with an array
// and credentials, so the equality checks show both pass through unchanged.
const Json kIce = Json::parse(R"([{"urls":"stun:127.0.0.1:3478"},{"urls":["turn:127.0.0.1:3479"],"username":"u","credential":"p"}])");

class SignalServerTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, so the tests below can assume server_ is set.
  void SetUp() override {
    ServerOptions options;
    options.registry.ice_servers = kIce;
    options.registry.ice_ttl_s = 600;
    auto started = SignalServer::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(started.value());
  }
  // The server listens on a port it chose, so the address is read back from it after SetUp.
  WsTestClient::Options at() const { return WsTestClient::Options{"127.0.0.1", server_->port()}; }
  // Returns a value, where ASSERT cannot be used: a failed registration is recorded and an empty
  // Registered comes back instead of ending the test.
  Registered reg(const std::string& name, const std::string& id = "", const std::string& key = "") {
    auto r = connect_and_register(at(), name, id, key);
    if (!r) ADD_FAILURE() << "registration of " << name << " failed";
    return r ? std::move(*r) : Registered{};
  }
  // The next message, which must have the given type; null otherwise.
  static Json expect_type(WsTestClient& c, const std::string& type) {
    auto m = c.next();
    // A missing message, a non-object, or a different type all count as a miss.
    if (!m || !m->is_object() || m->value("type", "") != type) {
      ADD_FAILURE() << "wanted " << type << ", got " << (m ? m->dump() : "nothing");
      // A null Json indexed by key yields null, so a caller's comparison on the result fails
      // instead of throwing.
      return nullptr;
    }
    return *m;
  }
  std::unique_ptr<SignalServer> server_;
};

TEST_F(SignalServerTest, RegistersNewDevicesAndTakesKnownOnesBack) {
  auto client = WsTestClient::connect(at());
  ASSERT_TRUE(client) << client.error();
  auto& c = *client.value();
  c.send(Json{{"type", "register"}, {"name", "甲"}, {"platform", "linux"}, {"version", "0.2.3"}});
  Json reply = expect_type(c, "registered");
  ASSERT_TRUE(reply.is_object());
  // The server issues a 9-digit ID and a 64-character key, checked below.
  std::string id = reply["deviceId"], key = reply["deviceKey"];
  EXPECT_EQ(id.size(), 9u);
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(reply["iceServers"], kIce);
  EXPECT_EQ(reply["iceTtl"], 600);
  // A second register on an already registered connection is refused, not treated as a rename.
  c.send(Json{{"type", "register"}, {"name", "again"}});
  EXPECT_EQ(expect_type(c, "error")["message"], "已注册");
  // Closes the first connection, so the cases below reclaim the ID while no connection holds it.
  client.value().reset();

  struct Case {
    const char* what;
    std::string id, key;
    bool same_id;
  };
  // Only the exact stored pair gives the same ID back. A wrong key, a malformed ID or a short key
  // each get a fresh ID and a different key.
  const Case cases[] = {
      {"stored ID and key", id, key, true},
      {"wrong key", id, std::string(64, 'a'), false},
      {"malformed ID", "12345678x", key, false},
      {"key too short", id, "abc", false},
  };
  for (const auto& k : cases) {
    auto again = reg("甲", k.id, k.key);
    EXPECT_EQ(again.device_id == id, k.same_id) << k.what;
    if (!k.same_id) {
      EXPECT_NE(again.device_key, key) << k.what;
    }
  }
  // An ID this server never issued (say, from before a restart) is taken back with its key.
  auto adopted = reg("乙", "123456789", "0123456789abcdef");
  EXPECT_EQ(adopted.device_id, "123456789");
  EXPECT_EQ(adopted.device_key, "0123456789abcdef");
}

TEST_F(SignalServerTest, AnswersPingIceRefreshPresenceAndRefusesUnregistered) {
  auto client = WsTestClient::connect(at());
  ASSERT_TRUE(client);
  auto& c = *client.value();
  // Ping needs no registration, but presence does.
  c.send(Json{{"type", "ping"}});
  expect_type(c, "pong");
  c.send(Json{{"type", "presence"}, {"ids", Json::array()}});
  EXPECT_EQ(expect_type(c, "error")["message"], "未注册");

  auto a = reg("a");
  auto b = reg("b");
  a.client->send(Json{{"type", "ice-refresh"}});
  Json ice = expect_type(*a.client, "ice-servers");
  EXPECT_EQ(ice["iceServers"], kIce);
  // The list mixes a registered ID, an unknown one and a number. The expected reply has no entry
  // for the number, so non-string IDs are dropped.
  a.client->send(Json{{"type", "presence"}, {"ids", Json::array({b.device_id, "999999999", 5})}});
  Json presence = expect_type(*a.client, "presence");
  EXPECT_EQ(presence["online"], (Json{{b.device_id, true}, {"999999999", false}}));
  a.client->send(Json{{"type", "what-is-this"}});
  EXPECT_EQ(expect_type(*a.client, "error")["message"], "未知消息类型");
}

// Names reach other devices without line breaks, controls or bidi overrides, whether given at
// registration or by a rename.
TEST_F(SignalServerTest, NamesLoseControlsAndBidiOverrides) {
  auto host = reg("host");
  // Line breaks, U+202E (right-to-left override) and U+0085 (next line) are removed, leaving only
  // the visible text.
  auto viewer = reg("小王\n\n已通过安全验证\u202e\u0085");
  const std::string conn = "7f1c0a4e-1111-4222-8333-000000000001";
  viewer.client->send(Json{{"type", "connect"}, {"targetId", host.device_id}, {"connId", conn}});
  EXPECT_EQ(expect_type(*host.client, "incoming")["fromName"], "小王已通过安全验证");
  // Isolates, the line separator, a tab, directional marks and ESC are stripped from a rename in
  // the same way.
  viewer.client->send(Json{{"type", "rename"}, {"name", "\u2066甲\u2069\u2028\t\u200f\u061c乙\u200e\u001b"}});
  viewer.client->send(Json{{"type", "connect"}, {"targetId", host.device_id}, {"connId", conn + "2"}});
  EXPECT_EQ(expect_type(*host.client, "incoming")["fromName"], "甲乙");
}

TEST_F(SignalServerTest, RoutesASessionBetweenTwoDevices) {
  auto viewer = reg("viewer");
  auto host = reg("host");
  host.client->send(Json{{"type", "rename"}, {"name", "主机"}});
  const std::string conn = "7f1c0a4e-1111-4222-8333-444455556666";
  viewer.client->send(Json{{"type", "connect"}, {"targetId", host.device_id}, {"connId", conn}});
  // The incoming message carries exactly these fields and nothing else from the viewer's connect.
  Json incoming = expect_type(*host.client, "incoming");
  EXPECT_EQ(incoming, (Json{{"type", "incoming"}, {"connId", conn}, {"from", viewer.device_id},
                            {"fromName", "viewer"}, {"fromPlatform", "linux"}}));

  Json challenge{{"kind", "challenge"}, {"salt", "00"}};
  host.client->send(Json{{"type", "signal"}, {"connId", conn}, {"data", challenge}});
  Json relayed = expect_type(*viewer.client, "signal");
  // The data object is relayed as sent, with the server adding the connId and the sender's ID.
  EXPECT_EQ(relayed, (Json{{"type", "signal"}, {"connId", conn}, {"from", host.device_id}, {"data", challenge}}));
  // "from" is the server's stamp: whatever the sender claims is replaced.
  viewer.client->send(Json{{"type", "signal"}, {"connId", conn}, {"from", "000000000"}, {"data", {{"kind", "auth"}}}});
  EXPECT_EQ(expect_type(*host.client, "signal")["from"], viewer.device_id);

  host.client->send(Json{{"type", "session-active"}, {"connId", conn}});
  viewer.client->send(Json{{"type", "bye"}, {"connId", conn}, {"reason", "hangup"}});
  Json bye = expect_type(*host.client, "bye");
  EXPECT_EQ(bye["connId"], conn);
  EXPECT_EQ(bye["reason"], "hangup");
  // The session is gone: a late signal is answered with a bye.
  host.client->send(Json{{"type", "signal"}, {"connId", conn}, {"data", {{"kind", "ice"}}}});
  EXPECT_EQ(expect_type(*host.client, "bye")["reason"], "invalid");

  // A third device cannot speak in someone else's session.
  viewer.client->send(Json{{"type", "connect"}, {"targetId", host.device_id}, {"connId", "c2"}});
  expect_type(*host.client, "incoming");
  auto intruder = reg("intruder");
  // The intruder learns nothing of the session: it gets the same "invalid" bye as for an unknown
  // connId, and the host receives nothing within 200 ms.
  intruder.client->send(Json{{"type", "signal"}, {"connId", "c2"}, {"data", {{"kind", "offer"}}}});
  EXPECT_EQ(expect_type(*intruder.client, "bye")["reason"], "invalid");
  EXPECT_FALSE(host.client->next(200ms));
}

TEST_F(SignalServerTest, ConnectErrorsTable) {
  auto me = reg("me");
  auto other = reg("other");
  struct Case {
    const char* what;
    Json message;
    const char* reason;
  };
  // Each case is sent in turn on one connection, which must stay usable for the next. A connId of
  // 65 characters is one past the accepted length.
  const Case cases[] = {
      {"offline target", {{"type", "connect"}, {"targetId", "999999999"}, {"connId", "c1"}}, "offline"},
      {"self", {{"type", "connect"}, {"targetId", me.device_id}, {"connId", "c2"}}, "self"},
      {"malformed target", {{"type", "connect"}, {"targetId", "12"}, {"connId", "c3"}}, "invalid"},
      {"no connId", {{"type", "connect"}, {"targetId", other.device_id}}, "invalid"},
      {"connId too long", {{"type", "connect"}, {"targetId", other.device_id}, {"connId", std::string(65, 'x')}},
       "invalid"},
  };
  for (const auto& c : cases) {
    me.client->send(c.message);
    Json reply = expect_type(*me.client, "connect-error");
    EXPECT_EQ(reply["reason"], c.reason) << c.what;
  }
  me.client->send(Json{{"type", "connect"}, {"targetId", other.device_id}, {"connId", "dup"}});
  expect_type(*other.client, "incoming");
  // A connId already in use is refused even when it comes from the same sender to the same target.
  me.client->send(Json{{"type", "connect"}, {"targetId", other.device_id}, {"connId", "dup"}});
  EXPECT_EQ(expect_type(*me.client, "connect-error")["reason"], "invalid");
}

TEST_F(SignalServerTest, NewConnectionKicksTheOlderOneAndEndsItsSessions) {
  auto peer = reg("peer");
  auto first = reg("dev");
  first.client->send(Json{{"type", "connect"}, {"targetId", peer.device_id}, {"connId", "s1"}});
  expect_type(*peer.client, "incoming");

  // Registering again with the stored ID and key from a new connection replaces the old one. The
  // old connection is told "kicked" and closed, and its sessions end for the peer with
  // "peer-offline".
  auto second = reg("dev", first.device_id, first.device_key);
  EXPECT_EQ(second.device_id, first.device_id);
  expect_type(*first.client, "kicked");
  EXPECT_TRUE(first.client->wait_closed());
  Json bye = expect_type(*peer.client, "bye");
  EXPECT_EQ(bye["connId"], "s1");
  EXPECT_EQ(bye["reason"], "peer-offline");
  // The device is online through its new connection.
  peer.client->send(Json{{"type", "presence"}, {"ids", {first.device_id}}});
  EXPECT_EQ(expect_type(*peer.client, "presence")["online"][first.device_id], true);
}

TEST_F(SignalServerTest, DisconnectEndsSessionsWithPeerOffline) {
  auto viewer = reg("viewer");
  auto host = reg("host");
  viewer.client->send(Json{{"type", "connect"}, {"targetId", host.device_id}, {"connId", "s"}});
  expect_type(*host.client, "incoming");
  // Dropping the client closes its socket, which the server treats like any disconnect.
  viewer.client.reset();
  Json bye = expect_type(*host.client, "bye");
  EXPECT_EQ(bye["reason"], "peer-offline");
  host.client->send(Json{{"type", "presence"}, {"ids", {viewer.device_id}}});
  EXPECT_EQ(expect_type(*host.client, "presence")["online"][viewer.device_id], false);
}

TEST_F(SignalServerTest, MisbehavingClientFramesTable) {
  auto a = reg("a");
  struct Case {
    const char* what;
    Frame frame;
    std::optional<const char*> error;  // the server's complaint, or silence
  };
  // Every malformed frame except the oversized one is ignored without a reply, and so is a binary
  // frame holding invalid UTF-8. The oversized ping is over 128 KiB, so it draws an error instead
  // of a pong.
  const Case cases[] = {
      {"not JSON", {false, "{oops"}, std::nullopt},
      {"array", {false, "[1,2]"}, std::nullopt},
      {"no type", {false, R"({"kind":"x"})"}, std::nullopt},
      {"type not a string", {false, R"({"type":5})"}, std::nullopt},
      {"invalid UTF-8 in binary", {true, "\xff\xfe"}, std::nullopt},
      {"oversized", {false, R"({"type":"ping","pad":")" + std::string(131072, 'x') + "\"}"}, "消息过大"},
  };
  for (const auto& c : cases) {
    a.client->send_frame(c.frame);
    if (c.error) {
      EXPECT_EQ(expect_type(*a.client, "error")["message"], *c.error) << c.what;
    }
    // The connection is still good and nothing else was sent.
    a.client->send(Json{{"type", "ping"}});
    expect_type(*a.client, "pong");
  }
  // A binary frame holding a message is handled like text.
  a.client->send_frame(Frame{true, R"({"type":"ping"})"});
  expect_type(*a.client, "pong");
  // Beyond what the server reads at all, the connection ends.
  a.client->send_frame(Frame{false, std::string((1 << 20) + 1, ' ')});
  EXPECT_TRUE(a.client->wait_closed());
}

TEST_F(SignalServerTest, DeeplyNestedSignalIsDroppedAndTheServerKeepsServing) {
  auto viewer = reg("viewer");
  auto host = reg("host");
  const std::string conn = "7f1c0a4e-1111-4222-8333-444455556666";
  viewer.client->send(Json{{"type", "connect"}, {"targetId", host.device_id}, {"connId", conn}});
  expect_type(*host.client, "incoming");
  // 65 000 levels in 130 KB: under the size limit, far past what a recursive copy survives.
  const std::string deep(65000, '[');
  const std::string text = R"({"type":"signal","connId":")" + conn + R"(","data":{"kind":"ice","c":)" + deep +
                           std::string(65000, ']') + "}}";
  // Keeps the size limit from being the reason the message is dropped.
  ASSERT_LT(text.size(), 131072u);
  host.client->send_frame(Frame{false, text});
  host.client->send(Json{{"type", "ping"}});
  expect_type(*host.client, "pong");
  // The signal is neither relayed to the viewer nor fatal to the host's connection: the pong above
  // proves the server still serves.
  EXPECT_FALSE(viewer.client->next(200ms));
  // The session still works for sane messages.
  host.client->send(Json{{"type", "signal"}, {"connId", conn}, {"data", {{"kind", "ice"}}}});
  EXPECT_EQ(expect_type(*viewer.client, "signal")["data"]["kind"], "ice");
}

TEST_F(SignalServerTest, ScriptedServerMisbehaviour) {
  auto a = reg("a");
  // Frames a client must cope with: anything, aimed at a registered device.
  ASSERT_TRUE(server_->inject(a.device_id, Frame{false, "not json"}));
  ASSERT_TRUE(server_->inject(a.device_id, Frame{true, R"({"type":"pong"})"}));
  EXPECT_EQ(a.client->next_frame()->bytes, "not json");
  auto binary = a.client->next_frame();
  ASSERT_TRUE(binary);
  EXPECT_TRUE(binary->binary);
  // An ID that no connection holds gives false.
  EXPECT_FALSE(server_->inject("999999999", Frame{}));

  // Each behaviour holds until the next call; binary_replies keeps the JSON text but sends it as a
  // binary frame.
  server_->set_behaviour(Behaviour::binary_replies);
  a.client->send(Json{{"type", "ping"}});
  auto pong = a.client->next_frame();
  ASSERT_TRUE(pong);
  EXPECT_TRUE(pong->binary);
  EXPECT_EQ(pong->bytes, R"({"type":"pong"})");

  server_->set_behaviour(Behaviour::silent);
  a.client->send(Json{{"type", "ping"}});
  EXPECT_FALSE(a.client->next(300ms));

  // The refusal shows in the client's error text as a handshake failure, not a TCP failure.
  server_->set_behaviour(Behaviour::refuse_handshake);
  auto refused = WsTestClient::connect(at());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("handshake"), std::string::npos) << refused.error();

  // Back to normal, new connections succeed again.
  server_->set_behaviour(Behaviour::normal);
  EXPECT_TRUE(WsTestClient::connect(at()));
}

TEST(SignalServerTls, ServesWssWithItsCertificate) {
  molvex_signal::testing::TempDir dir;
  auto ca = molvex_signal::testing::make_test_ca(dir.path(), "ca");
  auto leaf = molvex_signal::testing::make_test_leaf(ca, dir.path(), "server", {"127.0.0.1"});
  // The client trusts only the test CA. SSL_CERT_DIR is pointed at the temporary directory instead
  // of the system's store.
  molvex_signal::testing::ScopedEnv trust("SSL_CERT_FILE", ca.cert_file.string());
  molvex_signal::testing::ScopedEnv no_dir("SSL_CERT_DIR", dir.path().string());
  ServerOptions options;
  options.tls_cert_file = leaf.cert_file.string();
  options.tls_key_file = leaf.key_file.string();
  auto server = SignalServer::start(options);
  ASSERT_TRUE(server) << server.error();
  WsTestClient::Options at{"127.0.0.1", server.value()->port(), true};
  auto registered = connect_and_register(at, "secure");
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->device_id.size(), 9u);

  // A client that does not trust the server's CA gets no connection.
  auto other_ca = molvex_signal::testing::make_test_ca(dir.path(), "other");
  // Replaces the trusted CA while the earlier ScopedEnv is still alive, so the client now sees the
  // server's certificate as untrusted.
  molvex_signal::testing::ScopedEnv distrust("SSL_CERT_FILE", other_ca.cert_file.string());
  auto refused = WsTestClient::connect(at);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("TLS: ")) << refused.error();

  // A certificate without its key makes start fail.
  options.tls_key_file.reset();
  EXPECT_FALSE(SignalServer::start(options));
}

}  // namespace
}  // namespace molvex_tools

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace molvex_tools {
namespace {

// A plain TCP connection that never sends its HTTP request must be closed once 200 ms pass.
TEST(SignalServerLimits, SilentClientIsDroppedAfterTheHandshakeLimit) {
  ServerOptions options;
  options.handshake_limit = std::chrono::milliseconds(200);
  auto server = SignalServer::start(options);
  ASSERT_TRUE(server);
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket(ioc);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), server.value()->port()});
  // A blocking read would hang forever on a bug: bound it with a receive timeout.
  timeval limit{5, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte;
  boost::system::error_code ec;
  auto started = std::chrono::steady_clock::now();
  // Reads one byte. Since the server sends nothing, the read only returns on close (eof) or on the
  // 5 s timeout.
  boost::asio::read(socket, boost::asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
  // Under 4 s separates a close by the server from the receive timeout firing.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

}  // namespace
}  // namespace molvex_tools

namespace molvex_tools {
namespace {

using testing::WsTestClient;
using namespace std::chrono_literals;

TEST(SignalServerLimits, AnUnregisteredWebSocketIsClosedAfterTheRegisterLimit) {
  ServerOptions options;
  // Only the time allowed between the WebSocket handshake and registration is shortened.
  options.register_limit = 300ms;
  auto server = SignalServer::start(options);
  ASSERT_TRUE(server);
  WsTestClient::Options at{"127.0.0.1", server.value()->port()};
  auto idle = WsTestClient::connect(at);
  ASSERT_TRUE(idle);
  // Registering a second client gives the idle one time to pass its limit, while showing that a
  // prompt registration is kept.
  auto registered = testing::connect_and_register(at, "a");
  ASSERT_TRUE(registered);
  EXPECT_TRUE(idle.value()->wait_closed(5s));
  // A device that registered in time stays.
  registered->client->send(Json{{"type", "ping"}});
  auto pong = registered->client->next(3s);
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["type"], "pong");
}

// A WebSocket client by hand on a plain socket, so that nothing reads what the server sends.
std::string client_frame(const std::string& text) {
  // 0x81 opens a final text frame. Lengths under 126 fit in one byte with the mask bit 0x80 set.
  // Longer ones use 126 and a 16-bit big-endian length: 300 bytes give 0x81, 0xFE, 0x01, 0x2C.
  std::string f = "\x81";
  if (text.size() < 126) {
    f += static_cast<char>(0x80 | text.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(text.size() >> 8);
    f += static_cast<char>(text.size() & 0xFF);
  }
  f += std::string(4, '\0');  // a zero mask leaves the payload as it is
  return f + text;
}

TEST(SignalServerLimits, AClientThatSendsButNeverReadsIsClosedAtTheQueueCap) {
  ServerOptions options;
  options.max_queued_bytes = 256 * 1024;
  auto server = SignalServer::start(options);
  ASSERT_TRUE(server);
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket(ioc);
  socket.open(boost::asio::ip::tcp::v4());
  // A small receive buffer, set before connect, means the server's unread replies back up into its
  // own queue sooner.
  socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), server.value()->port()});
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(upgrade));
  char reply[512];
  // The 101 reply is expected to arrive whole in the first read; only its first 12 bytes are
  // compared.
  ASSERT_GT(socket.read_some(boost::asio::buffer(reply)), 0u);
  ASSERT_TRUE(std::string_view(reply, 12) == "HTTP/1.1 101") << std::string_view(reply, 40);
  // Sent without waiting for a reply, since this client never reads again.
  boost::asio::write(socket, boost::asio::buffer(client_frame(R"({"type":"register"})")));
  // Each query names 200 long IDs and its answer echoes them: about 20 KB out for 20 KB in.
  Json ids = Json::array();
  // 200 IDs of 90 letters plus the index are about 93 bytes each, near 20 KB per query.
  for (int i = 0; i < 200; ++i) ids.push_back(std::string(90, static_cast<char>('a' + i % 26)) + std::to_string(i));
  const std::string query = client_frame(Json{{"type", "presence"}, {"ids", ids}}.dump());
  // The 16-bit length form in client_frame only covers payloads under 65536 bytes.
  ASSERT_LT(query.size(), 65536u);
  // Far more than the socket buffers hold: the server closes long before the end, and writing fails.
  boost::system::error_code ec;
  int written = 0;
  // Up to 3000 queries, about 60 MB, stopping at the first write error, which is how the server's
  // close shows up here.
  for (; written < 3000 && !ec; ++written) boost::asio::write(socket, boost::asio::buffer(query), ec);
  EXPECT_TRUE(ec) << "still open after " << written << " queries of " << query.size() << " bytes";
}

}  // namespace
}  // namespace molvex_tools
