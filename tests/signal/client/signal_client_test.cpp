// The connection task against the local signalling server, on shortened durations.
#include "signal/client/signal_client.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "signal/client/ws_link.hpp"
#include "signal/testing/connect_proxy.hpp"
#include "signal/testing/loopback_server.hpp"
#include "signal/testing/scripted_http_server.hpp"
#include "signal/testing/test_pki.hpp"
#include "tests/core/log_capture.hpp"
#include "tests/signal/client/client_harness.hpp"
#include "tools/signal_server/signal_server.hpp"
#include "tools/signal_server/testing/ws_test_client.hpp"

namespace molvex_signal::testing {
namespace {

namespace asio = boost::asio;
namespace sev = molvex_core::signal_event;
using molvex_tools::Behaviour;
using molvex_tools::Frame;
using molvex_tools::SignalServer;
using molvex_tools::testing::WsTestClient;

// Builds a JSON array of n ICE server objects with "urls" set to the prefix plus 0..n-1;
// ice_list(2, "turn:x-") gives [{"urls":"turn:x-0"},{"urls":"turn:x-1"}].
Json ice_list(int n, const std::string& prefix) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) list.push_back(Json{{"urls", prefix + std::to_string(i)}});
  return list;
}

// Each test gets a fresh local signalling server on a loopback port, a log capture, and url
// pointing at that server's /signal path.
class SignalClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    molvex_tools::ServerOptions options;
    // Twenty entries are offered so the tests can check that the client keeps only the first 16.
    options.registry.ice_servers = ice_list(20, "stun:server-");
    options.registry.ice_ttl_s = 3600;
    auto started = SignalServer::start(std::move(options));
    // A failed start shows the server's error and stops the test before server is used.
    ASSERT_TRUE(started) << started.error();
    server = std::move(started.value());
    url = "ws://127.0.0.1:" + std::to_string(server->port()) + "/signal";
  }

  // A client started on quick timings and registered.
  std::unique_ptr<ClientHarness> online(SignalClientOptions options = {}) {
    // Quick timings replace any timing in the given options; the other options, such as
    // detect_proxy, are kept.
    auto c = std::make_unique<ClientHarness>(url);
    options.timing = quick_timing();
    c->start(std::move(options));
    c->command(SignalCommand::connect);
    EXPECT_TRUE(c->wait_connected());
    return c;
  }
  // Returns the device ID of the latest registration event, or an empty string if none has
  // arrived.
  std::string id_of(ClientHarness& c) {
    auto r = c.all<sev::Registered>();
    return r.empty() ? std::string() : r.back().device_id;
  }
  // Options for a test WebSocket client aimed at this fixture's server.
  WsTestClient::Options at() {
    WsTestClient::Options o;
    o.port = server->port();
    return o;
  }

  molvex_test::LogCapture log;
  std::unique_ptr<SignalServer> server;
  std::string url;
};

TEST_F(SignalClientTest, RegistersFirstThenReportsConnectedWithTheIceList) {
  ClientHarness c(url);
  auto timing = quick_timing();
  c.start(SignalClientOptions{.timing = timing});
  // A connected status must not arrive within 150 ms of start.
  EXPECT_FALSE(c.wait_connected(true, 150ms)) << "idle until told to connect";
  c.command(SignalCommand::connect);
  ASSERT_TRUE(c.wait_for([&] { return !c.all<sev::Status>().empty(); }));
  auto events = c.events();
  ASSERT_GE(events.size(), 2u) << "status " << (c.last_error() ? *c.last_error() : std::string("-")) << "\n" << log.text();
  // Registration is published before the first status: events[0] must be Registered and events[1]
  // the connected Status.
  auto* registered = std::get_if<sev::Registered>(&events[0]);
  ASSERT_NE(registered, nullptr);
  EXPECT_EQ(registered->device_id.size(), 9u);
  auto* status = std::get_if<sev::Status>(&events[1]);
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(status->connected);
  EXPECT_EQ(status->error, std::nullopt);
  {
    // The client task writes ice_list, so it is read under ice_mutex; of the 20 servers offered,
    // the stored list is the first 16.
    std::lock_guard lock(c.shared->ice_mutex);
    EXPECT_EQ(c.shared->ice_list, Json(ice_list(16, "stun:server-")));
  }
  EXPECT_NE(log.text().find("[signaling] 已连接 " + url + "（直连）"), std::string::npos) << log.text();

  // With the stored ID and key the device gets its ID back; with an empty key it is a new device.
  const std::string id = registered->device_id, key = registered->device_key;
  struct Case {
    std::optional<std::string> id, key;
    bool same;
  };
  // The stored ID with its key gets the same ID back; the same ID with an empty key or with no key
  // gets a different one.
  for (const Case& k : {Case{id, key, true}, Case{id, "", false}, Case{id, std::nullopt, false}}) {
    c.set_identity(k.id, k.key);
    // Counting before the reconnect lets the wait detect the new registration and not an old one.
    std::size_t before = c.all<sev::Registered>().size();
    c.command(SignalCommand::reconnect);
    ASSERT_TRUE(c.wait_for([&] { return c.all<sev::Registered>().size() > before; }));
    EXPECT_EQ(c.all<sev::Registered>().back().device_id == id, k.same) << k.key.value_or("(none)");
    c.set_identity(id, key);
    c.command(SignalCommand::reconnect);  // take the ID back for the next case
    // Two registrations past before: the case's own and the one that restored the original ID.
    ASSERT_TRUE(c.wait_for([&] { return c.all<sev::Registered>().size() > before + 1; }));
  }
  // None of the reconnect commands went through a back-off wait.
  EXPECT_TRUE(c.backoffs().empty()) << "reconnects restart at once";
}

TEST_F(SignalClientTest, HeartbeatKeepsAnAnsweringServerAndDropsASilentOne) {
  auto c = online();
  // A server that did not answer would be dropped within this time, so still being connected shows
  // the pongs keep the connection alive.
  std::this_thread::sleep_for(quick_timing().silence_limit * 3 / 2);
  EXPECT_TRUE(c->shared->connected.load()) << "pings are answered with pongs";
  EXPECT_EQ(server->connection_count(), 1u);
  EXPECT_TRUE(c->backoffs().empty()) << log.text();

  // From here the server stops answering, pings included.
  server->set_behaviour(Behaviour::silent);
  ASSERT_TRUE(c->wait_connected(false, 15000ms)) << log.text();  // bound for a loaded machine
  auto statuses = c->all<sev::Status>();
  // A heartbeat timeout publishes the disconnected status without error text.
  EXPECT_EQ(statuses.back().error, std::nullopt);
  EXPECT_NE(log.text().find("[signaling] 心跳超时，重连"), std::string::npos);
  // The silent server accepts the WebSocket but never registers: the backoff keeps growing.
  ASSERT_TRUE(c->wait_for([&] { return c->backoffs().size() >= 3; }, 20000ms));  // bound for a loaded machine
  auto waits = c->backoffs();
  // The second wait is longer than the first, so repeated failures grow the back-off.
  EXPECT_LT(waits[0], waits[1]);
}

// A server that takes the WebSocket and never registers it is a failed connection, whether it stays
// silent or closes the connection itself: the cause and the next attempt's time are published (the
// main page shows both with "立即重试") and the attempts go on.
TEST_F(SignalClientTest, AServerThatNeverRegistersIsAFailedConnectionWithItsCause) {
  struct Case {
    std::chrono::milliseconds server_limit;  // the server closes an unregistered WebSocket then
    const char* error;
    const char* line;
  };
  // In the first case the server holds the socket for 60 s, so the client's 400 ms register limit
  // ends the attempt; in the second the server closes it after 100 ms, before that limit.
  for (const Case& k : {Case{60000ms, "信令服务器没有响应", "[signaling] 服务器没有响应注册 "},
                        Case{100ms, "无法连接信令服务器", "[signaling] 注册前连接被关闭 "}}) {
    molvex_tools::ServerOptions options;
    options.register_limit = k.server_limit;
    auto started = SignalServer::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    auto silent = std::move(started.value());
    silent->set_behaviour(Behaviour::silent);
    const std::string address = "ws://127.0.0.1:" + std::to_string(silent->port()) + "/signal";
    ClientHarness c(address);
    SignalClientOptions o;
    o.timing = quick_timing();
    o.timing.register_limit = 400ms;
    o.timing.silence_limit = 60000ms;  // the heartbeat's own limit stays out of the way
    c.start(std::move(o));
    c.command(SignalCommand::connect);
    // Two back-off waits mean at least two failed attempts, so attempts go on after the first
    // failure.
    ASSERT_TRUE(c.wait_for([&] { return c.backoffs().size() >= 2; }, 20000ms)) << k.error;
    EXPECT_FALSE(c.shared->connected.load());
    EXPECT_EQ(c.last_error(), k.error);
    {
      // The detail and the retry time are read under last_error_mutex, which guards them against
      // the client task.
      std::lock_guard lock(c.shared->last_error_mutex);
      EXPECT_TRUE(c.shared->last_error_detail.has_value()) << k.error;
      EXPECT_GT(c.shared->retry_at_ms, 0u) << k.error;
    }
    // The log line is the case's text followed by the server address.
    EXPECT_NE(log.text().find(k.line + address), std::string::npos) << log.text();
  }
}

// What the user reads about a failed connection: a few words, then the system's text, cleaned.
TEST(ConnectFailureCause, ShortWordsThenTheSystemText) {
  namespace e = asio::error;
  // Each error code with the short words shown to the user; access_denied has no words of its own
  // and gets the general network failure text.
  const std::pair<boost::system::error_code, const char*> causes[] = {
      {e::connection_refused, "连接被拒绝（服务器未运行或端口不对）"},
      {e::timed_out, "连接超时"},
      {e::host_not_found, "找不到服务器（域名解析失败）"},
      {e::network_unreachable, "网络不可达"},
      {e::host_unreachable, "无法到达服务器"},
      {e::connection_reset, "连接被重置"},
      {e::access_denied, "网络连接失败"},
  };
  for (const auto& [code, want] : causes) EXPECT_EQ(connect_failure_cause(code), want) << code.message();
  OpenResult r;
  r.cause = "连接被拒绝（服务器未运行或端口不对）";
  r.error = "127.0.0.1:1：Connection refused";
  // The detail is the cause, a separator, then the system text.
  EXPECT_EQ(failure_detail(r), "连接被拒绝（服务器未运行或端口不对）；系统信息：127.0.0.1:1：Connection refused");
  // Carriage return, line feed and escape characters are removed from the detail, and a
  // 500-character system text is cut so the detail stays under 300 characters.
  r.error = "bad\r\nline\x1b" + std::string(500, 'x');
  const std::string detail = failure_detail(r);
  EXPECT_EQ(detail.find_first_of("\r\n\x1b"), std::string::npos);
  EXPECT_LT(detail.size(), 300u);
}

TEST_F(SignalClientTest, BackoffDoublesToTheCapAndStartsOverOnReconnect) {
  // Every WebSocket upgrade is refused, so each attempt fails after the TCP connection is made.
  server->set_behaviour(Behaviour::refuse_handshake);
  ClientHarness c(url);
  // A jitter of zero makes the back-off waits exact.
  c.start(SignalClientOptions{.timing = quick_timing(), .jitter = [] { return std::uint64_t{0}; }});
  c.command(SignalCommand::connect);
  // Five refused handshakes take well under a second idle; the bound is for a loaded machine.
  ASSERT_TRUE(c.wait_for([&] { return c.backoffs().size() >= 5; }, 20000ms));
  auto waits = c.backoffs();
  // With zero jitter the wait starts at 16, doubles to 64 and stays there.
  EXPECT_EQ(std::vector<std::uint64_t>(waits.begin(), waits.begin() + 5),
            (std::vector<std::uint64_t>{16, 32, 64, 64, 64}));
  EXPECT_EQ(c.last_error(), "无法连接信令服务器");
  // Each failure is published, so the page can say why and when the next attempt comes.
  auto failed = c.all<sev::Status>();
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.front().error, "无法连接信令服务器");
  EXPECT_FALSE(failed.front().connected);
  {
    std::lock_guard lock(c.shared->last_error_mutex);
    // The detail names the WebSocket handshake failure.
    EXPECT_TRUE(c.shared->last_error_detail.value_or("").starts_with("WebSocket 握手失败")) << c.shared->last_error_detail.value_or("");
  }
  // The failure line names the URL and the direct address tried.
  EXPECT_NE(log.text().find("[signaling] 连接失败 " + url + "（直连 127.0.0.1:" + std::to_string(server->port()) + "）"),
            std::string::npos)
      << log.text();

  const std::size_t seen = c.backoffs().size();
  // A reconnect command restarts the back-off: a wait of 16 appears again after those already
  // seen.
  c.command(SignalCommand::reconnect);
  ASSERT_TRUE(c.wait_for([&] {
    auto w = c.backoffs();
    return std::find(w.begin() + seen, w.end(), 16u) != w.end();
  }));

  c.command(SignalCommand::disconnect);
  // Failures were published along the way; the last word after Disconnect carries no error.
  ASSERT_TRUE(c.wait_for([&] {
    auto statuses = c.all<sev::Status>();
    return !statuses.empty() && !statuses.back().error;
  }));
  // The first 100 ms lets any attempt already under way finish; no wait may be added in the 300 ms
  // after.
  std::this_thread::sleep_for(100ms);
  const std::size_t stopped = c.backoffs().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(c.backoffs().size(), stopped) << "idle after Disconnect";
}

TEST_F(SignalClientTest, RelaysASessionAndDrainsQueuedMessagesOnDisconnect) {
  // A second device registered through a test client as "host", the target of the session.
  auto peer = molvex_tools::testing::connect_and_register(at(), "host");
  ASSERT_TRUE(peer);
  auto c = online();
  const std::string me = id_of(*c);

  // The connect message asks the server to open connection c-1 to the peer, which receives
  // "incoming" with this client's ID and name.
  ASSERT_TRUE(c->send(Json{{"type", "connect"}, {"targetId", peer->device_id}, {"connId", "c-1"}}));
  auto incoming = peer->client->next();
  ASSERT_TRUE(incoming);
  EXPECT_EQ((*incoming)["type"], "incoming");
  EXPECT_EQ((*incoming)["from"], me);
  EXPECT_EQ((*incoming)["fromName"], "测试机");

  // The peer's signal on c-1 is forwarded to the client with "from" set to the peer's ID by the
  // server.
  peer->client->send(Json{{"type", "signal"}, {"connId", "c-1"}, {"data", {{"kind", "challenge"}}}});
  ASSERT_TRUE(c->wait_for([&] { return !c->forwarded("signal").empty(); }));
  EXPECT_EQ(c->forwarded("signal")[0]["from"], peer->device_id);
  EXPECT_EQ(c->forwarded("signal")[0]["data"]["kind"], "challenge");

  // Queued just before Disconnect: all of it still reaches the server, in order.
  constexpr int kCount = 200;
  // 200 numbered signals and a "bye" are queued before the disconnect command, which must not cut
  // them off.
  for (int i = 0; i < kCount; ++i)
    ASSERT_TRUE(c->send(Json{{"type", "signal"}, {"connId", "c-1"}, {"data", {{"kind", "n"}, {"i", i}}}}));
  ASSERT_TRUE(c->send(Json{{"type", "bye"}, {"connId", "c-1"}, {"reason", "app-quit"}}));
  c->command(SignalCommand::disconnect);
  // The peer reads every signal in order of its index, then the bye.
  for (int i = 0; i < kCount; ++i) {
    auto m = peer->client->next();
    ASSERT_TRUE(m) << i;
    ASSERT_EQ((*m)["data"]["i"], i);
  }
  auto bye = peer->client->next();
  ASSERT_TRUE(bye);
  EXPECT_EQ((*bye)["type"], "bye");
  EXPECT_EQ((*bye)["reason"], "app-quit");
  ASSERT_TRUE(c->wait_connected(false));
  // After the disconnect only the peer's connection stays on the server.
  EXPECT_TRUE(c->wait_for([&] { return server->connection_count() == 1; }));
  // Sending fails once the connection has ended.
  EXPECT_FALSE(c->send(Json{{"type", "ping"}})) << "after the connection ended";
  EXPECT_EQ(c->all<sev::Status>().back().error, std::nullopt);
}

TEST_F(SignalClientTest, KickedStaysOfflineUntilTheNextConnect) {
  auto c = online();
  auto registered = c->all<sev::Registered>().back();
  // A second client registers with the same ID and key; the server gives it the ID and drops the
  // first client.
  auto twin = molvex_tools::testing::connect_and_register(at(), "twin", registered.device_id, registered.device_key);
  ASSERT_TRUE(twin);
  ASSERT_EQ(twin->device_id, registered.device_id);
  ASSERT_TRUE(c->wait_connected(false));
  ASSERT_TRUE(c->wait_for([&] { return !c->forwarded("kicked").empty(); }));
  // Being dropped this way is published as an error of its own.
  EXPECT_EQ(c->all<sev::Status>().back().error, "本机 ID 已在其他地方登录");
  EXPECT_NE(log.text().find("[signaling] 被踢下线：同一 ID 在其他地方上线"), std::string::npos);
  std::this_thread::sleep_for(300ms);
  // 300 ms after the kick no back-off was scheduled, so no reconnect attempt was made.
  EXPECT_TRUE(c->backoffs().empty());
  EXPECT_EQ(server->connection_count(), 1u) << "only the twin";

  // A connect with the same identity takes the ID back, and the twin's connection is closed in
  // turn.
  c->set_identity(registered.device_id, registered.device_key);
  c->command(SignalCommand::connect);
  EXPECT_TRUE(c->wait_connected());
  EXPECT_TRUE(twin->client->wait_closed());
}

TEST_F(SignalClientTest, IceListIsRefreshedAfterHalfItsLifetime) {
  auto c = online();
  const std::string me = id_of(*c);
  // Reads the stored list under ice_mutex.
  auto ice = [&] {
    std::lock_guard lock(c->shared->ice_mutex);
    return c->shared->ice_list;
  };
  Json injected = ice_list(2, "turn:injected-");
  // " 0.2 " seconds: refreshed after the 50 ms minimum of the quick timings... no: after 100 ms.
  ASSERT_TRUE(server->inject(me, Frame{false, Json{{"type", "ice-servers"}, {"iceServers", injected}, {"iceTtl", " 0.2 "}}.dump()}));
  ASSERT_TRUE(c->wait_for([&] { return ice() == injected; }));
  // The refresh asks the server, which answers with its own list.
  ASSERT_TRUE(c->wait_for([&] { return ice() == ice_list(16, "stun:server-"); }, 2000ms));

  // A TTL that does not read schedules nothing; a list without "iceServers" keeps the old one.
  ASSERT_TRUE(server->inject(me, Frame{false, Json{{"type", "ice-servers"}, {"iceServers", injected}, {"iceTtl", "soon"}}.dump()}));
  ASSERT_TRUE(server->inject(me, Frame{false, Json{{"type", "ice-servers"}, {"iceTtl", 0.1}}.dump()}));
  ASSERT_TRUE(c->wait_for([&] { return ice() == injected; }));
  std::this_thread::sleep_for(400ms);
  // 400 ms later the injected list is still in place, so no refresh replaced it.
  EXPECT_EQ(ice(), injected);
  // ice-servers messages are consumed by the client and never reach the sink.
  EXPECT_TRUE(c->forwarded("ice-servers").empty()) << "consumed, not forwarded";
}

TEST_F(SignalClientTest, ServerMessagesAreDroppedForwardedOrConsumed) {
  auto c = online();
  const std::string me = id_of(*c);
  const std::size_t statuses = c->all<sev::Status>().size();
  // A frame carrying 131072 characters of padding, more than 128 KiB.
  std::string big = Json{{"type", "big"}, {"pad", std::string(131072, 'x')}}.dump();
  // A challenge whose "ys" nests 32 000 levels: copying or serialising it would recurse that deep.
  std::string deep = R"({"type":"signal","connId":"c","data":{"kind":"challenge","ys":)" + std::string(32000, '[') +
                     std::string(32000, ']') + "}}";
  // Of these, only the binary frame and the unknown type are forwarded; the rest are dropped or
  // consumed.
  const Frame frames[] = {
      {false, deep},
      {false, "not json"},
      {false, "[1,2]"},
      {false, R"({"kind":"no type"})"},
      {false, R"({"type":7})"},
      {false, big},
      {false, R"({"type":"pong"})"},
      {true, "{\"type\":\"from-binary\",\"t\":\"a\xff\"}"},
      {false, R"({"type":"unknown-kind","x":[1,{"y":2}]})"},
  };
  for (const auto& f : frames) ASSERT_TRUE(server->inject(me, f));
  // Frames go over one connection in order, so once the last one is forwarded the earlier ones
  // have been handled.
  ASSERT_TRUE(c->wait_for([&] { return !c->forwarded("unknown-kind").empty(); }));
  auto forwarded = c->forwarded();
  ASSERT_EQ(forwarded.size(), 2u);
  // The invalid byte in the binary frame comes through as the Unicode replacement character.
  EXPECT_EQ(forwarded[0], (Json{{"type", "from-binary"}, {"t", "a\xEF\xBF\xBD"}}));
  EXPECT_EQ(forwarded[1], Json::parse(R"({"type":"unknown-kind","x":[1,{"y":2}]})"));
  // None of the injected frames published a status or a registration.
  EXPECT_EQ(c->all<sev::Status>().size(), statuses);
  EXPECT_EQ(c->all<sev::Registered>().size(), 1u);

  // Registration itself in binary frames.
  server->set_behaviour(Behaviour::binary_replies);
  c->command(SignalCommand::reconnect);
  ASSERT_TRUE(c->wait_for([&] { return c->all<sev::Registered>().size() == 2; }));
  EXPECT_TRUE(c->wait_connected());
}

TEST_F(SignalClientTest, AMalformedRegistrationIsRefusedWithAClearErrorAndRetried) {
  // The deviceId is a number; the deviceId holds a letter; the deviceKey is too short; the
  // deviceKey holds path characters.
  const char* answers[] = {
      R"({"type":"registered","deviceId":1,"deviceKey":"00112233445566778899aabbccddeeff"})",
      R"({"type":"registered","deviceId":"12345678x","deviceKey":"00112233445566778899aabbccddeeff"})",
      R"({"type":"registered","deviceId":"123456789","deviceKey":"k"})",
      R"({"type":"registered","deviceId":"123456789","deviceKey":"../../etc/passwd0123456789"})",
  };
  for (const char* answer : answers) {
    auto c = online();
    const std::string me = id_of(*c);
    const std::size_t backoffs = c->backoffs().size();
    // A malformed "registered" message arriving mid-session makes the client drop the connection
    // and back off.
    ASSERT_TRUE(server->inject(me, Frame{false, answer}));
    ASSERT_TRUE(c->wait_for([&] { return c->backoffs().size() > backoffs; })) << answer;
    EXPECT_EQ(c->last_error(), "服务器返回的注册信息无效") << answer;
    // After the back-off the server registers it properly again; nothing malformed was passed on.
    ASSERT_TRUE(c->wait_for([&] { return c->all<sev::Registered>().size() == 2; })) << answer;
    for (const auto& r : c->all<sev::Registered>()) {
      // Every registration published passes both format checks.
      EXPECT_TRUE(molvex_core::is_device_id(r.device_id) && molvex_core::is_device_key(r.device_key)) << answer;
    }
  }
  EXPECT_NE(log.text().find("[signaling] 服务器返回的注册信息无效（设备 ID 或密钥格式不对）"), std::string::npos);
}

TEST_F(SignalClientTest, AnInvalidAddressIsRetriedWithItsOwnTextAndNoSecretInTheLog) {
  // Wrong scheme, no host, empty port, user information with an empty host, a space in the host,
  // an empty label and a label beginning with a hyphen.
  const char* bad[] = {"http://127.0.0.1/", "ws://", "ws://host:", "wss://user:hunter2@/x", "ws://a b/",
                       "wss://a..b/", "wss://-x.example/"};
  for (const char* u : bad) {
    ClientHarness c(u);
    c.start(SignalClientOptions{.timing = quick_timing()});
    c.command(SignalCommand::connect);
    // Each invalid address fails and is retried after a back-off wait, not dropped.
    ASSERT_TRUE(c.wait_for([&] { return c.backoffs().size() >= 2; })) << u;
    EXPECT_EQ(c.last_error(), "服务器地址无效") << u;
  }
  const std::string text = log.text();
  // The user information is masked in the log line, and the password must not appear anywhere in
  // the log.
  EXPECT_NE(text.find("[signaling] 服务器地址无效 wss://***@/x"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

TEST_F(SignalClientTest, TheUpgradeRequestCarriesNoUserInformation) {
  // Answers every request with 403 and records the raw request text.
  ScriptedHttpServer http([](const std::string&) { return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"); });
  const std::string port = std::to_string(http.port());
  // An upper-case scheme, user information, a query and a fragment, all in one address.
  ClientHarness c("WS://alice:s3cret@127.0.0.1:" + port + "/path?x=1#frag");
  c.start(SignalClientOptions{.timing = quick_timing()});
  c.command(SignalCommand::connect);
  ASSERT_TRUE(c.wait_for([&] { return !http.requests().empty(); }));
  const std::string request = http.requests()[0];
  // The request target keeps the path and the query but drops the fragment.
  EXPECT_TRUE(request.starts_with("GET /path?x=1 HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("Host: 127.0.0.1:" + port + "\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("Upgrade: websocket"), std::string::npos) << request;
  EXPECT_EQ(request.find("alice"), std::string::npos) << request;
  // The failure is logged by the time a back-off is scheduled, so the log is checked after that.
  ASSERT_TRUE(c.wait_for([&] { return !c.backoffs().empty(); }));
  EXPECT_EQ(log.text().find("s3cret"), std::string::npos) << log.text();
}

// Accepts TCP connections and never answers: an attempt that hangs in the WebSocket handshake.
asio::awaitable<void> hold(asio::ip::tcp::socket socket, std::shared_ptr<std::atomic<int>> accepted) {
  // Counts each accepted connection, then reads one byte at a time without answering until the
  // read fails, such as when the client closes.
  ++*accepted;
  char byte;
  while (true) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

TEST_F(SignalClientTest, ACommandAbandonsAHangingAttemptAndTheLimitEndsIt) {
  auto accepted = std::make_shared<std::atomic<int>>(0);
  // Runs hold on each accepted socket.
  LoopbackServer mute([accepted](asio::ip::tcp::socket s) { return hold(std::move(s), accepted); });
  const std::string mute_url = "ws://127.0.0.1:" + std::to_string(mute.port()) + "/";
  {
    ClientHarness c(mute_url);
    c.start(SignalClientOptions{.timing = quick_timing()});  // 3 s attempt limit
    c.command(SignalCommand::connect);
    ASSERT_TRUE(c.wait_for([&] { return *accepted == 1; }));
    // A second connect while the first attempt hangs starts a new attempt, seen as a second
    // accepted connection.
    c.command(SignalCommand::connect);  // a new attempt at once
    ASSERT_TRUE(c.wait_for([&] { return *accepted == 2; }, 2500ms));  // still inside the 3 s attempt limit
    c.command(SignalCommand::disconnect);  // back to idle: no further attempt
    std::this_thread::sleep_for(300ms);
    // After the disconnect no third connection was made, and the abandoned attempts scheduled no
    // back-off.
    EXPECT_EQ(*accepted, 2);
    EXPECT_TRUE(c.backoffs().empty());
  }
  SignalTiming timing = quick_timing();
  // With a 200 ms attempt limit the hanging handshake ends as a failed attempt.
  timing.attempt_limit = 200ms;
  ClientHarness c(mute_url);
  c.start(SignalClientOptions{.timing = timing});
  c.command(SignalCommand::connect);
  ASSERT_TRUE(c.wait_for([&] { return !c.backoffs().empty(); }, 10000ms));
  EXPECT_EQ(c.last_error(), "无法连接信令服务器");
  EXPECT_NE(log.text().find("[signaling] 连接超时 " + mute_url + "（直连）"), std::string::npos);
}

TEST_F(SignalClientTest, AFailingProxyIsFollowedByADirectAttempt) {
  // The proxy refuses every CONNECT with 403.
  ConnectProxy proxy([](const std::string&) { return std::string("HTTP/1.1 403 Forbidden\r\n\r\n"); });
  ProxyEndpoint endpoint{"127.0.0.1", proxy.port()};
  SignalClientOptions options;
  // The proxy is offered for every address, so the first attempt goes through it.
  options.detect_proxy = [endpoint](const std::string&) { return std::optional<ProxyEndpoint>(endpoint); };
  auto c = online(std::move(options));
  // One CONNECT was tried; the connection the fixture waited for was made directly.
  EXPECT_EQ(proxy.requests().size(), 1u);
  const std::string text = log.text();
  const std::string via = "经系统代理 127.0.0.1:" + std::to_string(proxy.port());
  EXPECT_NE(text.find("[signaling] 连接失败 " + url + "（" + via + "）代理拒绝 CONNECT：HTTP/1.1 403 Forbidden"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[signaling] 已连接 " + url + "（直连（不经系统代理））"), std::string::npos) << text;
}

}  // namespace
}  // namespace molvex_signal::testing

namespace molvex_signal::testing {
namespace {

// A TLS set-up that cannot be built fails the attempt: there is no unverified fallback.
TEST(SignalClientTlsTest, AFailedTlsSetUpIsAFailedAttempt) {
  TempDir pki;
  TestCa ca = make_test_ca(pki.path(), "Molvex Test CA");
  TestLeaf leaf = make_test_leaf(ca, pki.path(), "server", {"localhost"});
  // The CA is trusted through SSL_CERT_FILE, so only the failing TLS context factory stops the
  // connection.
  ScopedEnv trust("SSL_CERT_FILE", ca.cert_file.string());
  molvex_tools::ServerOptions options;
  options.tls_cert_file = leaf.cert_file.string();
  options.tls_key_file = leaf.key_file.string();
  auto server = molvex_tools::SignalServer::start(std::move(options));
  ASSERT_TRUE(server) << server.error();
  molvex_test::LogCapture log;

  ClientHarness c("wss://localhost:" + std::to_string(server.value()->port()) + "/");
  SignalClientOptions client{.timing = quick_timing()};
  // The factory returns an error, which the client must treat as a failed attempt.
  client.tls_context = []() -> Expected<std::shared_ptr<boost::asio::ssl::context>, std::string> {
    return unexpected(std::string("no system store"));
  };
  c.start(std::move(client));
  c.command(SignalCommand::connect);
  ASSERT_TRUE(c.wait_for([&] { return c.backoffs().size() >= 2; }));
  EXPECT_FALSE(c.shared->connected.load());
  EXPECT_EQ(c.last_error(), "无法连接信令服务器");
  // No connection reached the server: the client did not fall back to an unverified or plain
  // connection.
  EXPECT_EQ(server.value()->connection_count(), 0u);
  EXPECT_NE(log.text().find("）TLS 设置失败 ← no system store"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace molvex_signal::testing
