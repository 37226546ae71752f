// Two cores, each with its own signalling connection task, registered with the local signalling
// server over ws://, wss:// and an HTTP CONNECT proxy; server messages are tapped on their way into
// each core's signal loop.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/core.hpp"
#include "core/runtime.hpp"
#include "core/sessions.hpp"
#include "core/shell_commands.hpp"
#include "core/testing/recording_sink.hpp"
#include "signal/client/signal_client.hpp"
#include "signal/testing/connect_proxy.hpp"
#include "signal/testing/test_pki.hpp"
#include "tests/core/log_capture.hpp"
#include "tests/signal/client/event_tap.hpp"
#include "tools/signal_server/signal_server.hpp"

namespace molvex_signal::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using molvex_core::Core;
using molvex_core::CoreLock;
using molvex_core::Json;
using molvex_core::MpscQueue;
using molvex_core::SignalEvent;

// Polls pred every 10 ms until the limit passes, then tests it once more, so a condition that
// turns true during the last sleep still counts and a zero limit still tests pred once.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// One core with its own data directory, UI sink and tap; each accessor takes the core lock per
// call, so tests can poll it while the runtime runs the core.
struct Side {
  TempDir dir;
  molvex_core::testing::RecordingSink sink;
  std::shared_ptr<Tap> tap = std::make_shared<Tap>();
  // Declared last, so the core is destroyed before the tap, sink and directory that start_core
  // hands it.
  Core core;

  std::string device_id() {
    CoreLock lock(core);
    return lock->store.config.device_id.value_or("");
  }
  // A connected link is not enough: the config must also hold a device ID.
  bool online() {
    CoreLock lock(core);
    return lock->signal_link.is_connected() && lock->store.config.device_id.has_value();
  }
  std::optional<std::string> server_error() {
    CoreLock lock(core);
    return lock->signal_link.last_error();
  }
  bool send(const Json& message) {
    CoreLock lock(core);
    return lock->signal_link.send(message);
  }
};

class CoreOverServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = make_test_ca(pki_.path(), "Molvex Test CA");
    other_ca_ = make_test_ca(pki_.path(), "Someone Else");
    leaf_ = make_test_leaf(ca_, pki_.path(), "server", {"localhost", "signal.test", "127.0.0.1"});
    wrong_name_ = make_test_leaf(ca_, pki_.path(), "wrong", {"elsewhere.test"});
  }
  void TearDown() override {
    for (auto& s : sides_) s->core.reset();
    sides_.clear();
    runtime_.reset();  // after the cores: it runs their tasks
  }

  void start_server(std::optional<TestLeaf> tls) {
    molvex_tools::ServerOptions options;
    if (tls) {
      options.tls_cert_file = tls->cert_file.string();
      options.tls_key_file = tls->key_file.string();
    }
    auto started = molvex_tools::SignalServer::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(started.value());
  }

  // Each side is held by unique_ptr, so the returned reference stays valid as sides_ grows. The
  // core gets the side's directory, a fixed version string, the given URL in place of its
  // configured server, and a signalling task whose events pass through the side's tap.
  Side& start_core(const std::string& url, SignalClientOptions client = {}) {
    auto side = std::make_unique<Side>();
    molvex_core::CoreOptions options;
    options.data_dir = side->dir.path();
    options.version = "0.2.3 Corvin";
    options.server_override = url;
    options.signal_task = tapped(signal_task_starter(std::move(client)), side->tap);
    side->core = molvex_core::core_start(runtime_->executor(), std::move(options));
    molvex_core::set_ui_sink(side->core, side->sink.sink());
    sides_.push_back(std::move(side));
    return *sides_.back();
  }

  // Both cores register, then one asks the server about the other and relays a session to it.
  void register_and_relay(const std::string& url, SignalClientOptions client = {}) {
    // Both cores must come online within 5 s; the captured log is printed if they do not.
    Side& viewer = start_core(url, client);
    Side& host = start_core(url, client);
    ASSERT_TRUE(wait_until([&] { return viewer.online() && host.online(); })) << log_.text();
    const std::string viewer_id = viewer.device_id(), host_id = host.device_id();
    EXPECT_NE(viewer_id, host_id);

    {
      CoreLock lock(viewer.core);
      // The host is added to the viewer's devices before the presence request, and the wait needs
      // a true entry for host_id, not only a present one.
      lock->store.config.devices.push_back(molvex_core::Device{.id = host_id});
      ASSERT_TRUE(molvex_core::session_send_presence(*lock));
    }
    ASSERT_TRUE(wait_until([&] {
      CoreLock lock(viewer.core);
      auto it = lock->presence.find(host_id);
      return it != lock->presence.end() && it->second;
    }));

    // The connId ties the request, its relay to the host and both replies together; every check
    // below matches it.
    ASSERT_TRUE(viewer.send(Json{{"type", "connect"}, {"targetId", host_id}, {"connId", "rt-1"}}));
    ASSERT_TRUE(wait_until([&] { return !host.tap->of_type("incoming").empty(); }));
    Json incoming = host.tap->of_type("incoming")[0];
    EXPECT_EQ(incoming["connId"], "rt-1");
    EXPECT_EQ(incoming["from"], viewer_id);

    // The host core answers the request itself (remote control is off here): its refusal and its
    // bye come back to the viewer through the server, stamped with the host's ID.
    ASSERT_TRUE(wait_until([&] { return !viewer.tap->of_type("signal").empty(); }));
    Json relayed = viewer.tap->of_type("signal")[0];
    EXPECT_EQ(relayed["connId"], "rt-1");
    EXPECT_EQ(relayed["from"], host_id);
    EXPECT_EQ(relayed["data"]["kind"], "auth-result");
    ASSERT_TRUE(wait_until([&] { return !viewer.tap->of_type("bye").empty(); }));
    EXPECT_EQ(viewer.tap->of_type("bye")[0]["connId"], "rt-1");
  }

  std::string url_of(const std::string& scheme, const std::string& host) {
    return scheme + "://" + host + ":" + std::to_string(server_->port()) + "/";
  }

  // Captures the log for the whole test, so failed waits can print it.
  molvex_test::LogCapture log_;
  TempDir pki_;
  TestCa ca_, other_ca_;
  TestLeaf leaf_, wrong_name_;
  std::unique_ptr<molvex_core::Runtime> runtime_ = std::make_unique<molvex_core::Runtime>(2);
  std::unique_ptr<molvex_tools::SignalServer> server_;
  std::vector<std::unique_ptr<Side>> sides_;
};

TEST_F(CoreOverServerTest, PlainWebSocket) {
  start_server(std::nullopt);
  register_and_relay(url_of("ws", "127.0.0.1"));
}

TEST_F(CoreOverServerTest, TlsTrustedThroughTheSystemStore) {
  ScopedEnv trust("SSL_CERT_FILE", ca_.cert_file.string());
  start_server(leaf_);
  register_and_relay(url_of("wss", "localhost"));
}

TEST_F(CoreOverServerTest, ThroughAConnectProxy) {
  ScopedEnv trust("SSL_CERT_FILE", ca_.cert_file.string());
  start_server(leaf_);
  ConnectProxy proxy;
  // Every CONNECT is tunnelled to the server's port whatever host it names, which is how
  // signal.test reaches the server.
  proxy.route_all_to(server_->port());
  ProxyEndpoint endpoint{"127.0.0.1", proxy.port()};
  SignalClientOptions client;
  client.detect_proxy = [endpoint](const std::string&) { return std::optional<ProxyEndpoint>(endpoint); };
  // A name only the proxy knows: the tunnel, SNI and the certificate all use it.
  register_and_relay(url_of("wss", "signal.test"), client);
  // Two CONNECT requests are expected, one per core; the first must name signal.test and the
  // server port, and the log must name the proxy address used.
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].starts_with("CONNECT signal.test:" + std::to_string(server_->port()) + " HTTP/1.1\r\n"));
  EXPECT_NE(log_.text().find("（经系统代理 127.0.0.1:" + std::to_string(proxy.port()) + "）"), std::string::npos);
}

TEST_F(CoreOverServerTest, CertificatesThatDoNotVerifyAreRefused) {
  struct Case {
    const char* what;
    TestLeaf leaf;
    TestCa trusted;
    const char* cause;
  };
  // The first case keeps the right CA but serves a leaf whose name is not localhost; the second
  // serves the right leaf while trusting only an unrelated CA. Each cause is matched as a
  // substring of the log.
  const Case cases[] = {
      {"wrong host name", wrong_name_, ca_, "hostname mismatch"},
      {"unknown issuer", leaf_, other_ca_, "self-signed certificate in certificate chain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv trust("SSL_CERT_FILE", c.trusted.cert_file.string());
    start_server(c.leaf);
    // A fresh capture per case, so each case sees only its own log lines.
    molvex_test::LogCapture log;
    const std::string url = url_of("wss", "localhost");
    Side& side = start_core(url);
    ASSERT_TRUE(wait_until([&] { return side.server_error().has_value(); }));
    EXPECT_EQ(side.server_error(), "无法连接信令服务器");
    EXPECT_FALSE(side.online());
    const std::string text = log.text();
    const std::string line = "[signaling] 连接失败 " + url + "（直连 127.0.0.1:" + std::to_string(server_->port()) + "）TLS 握手失败：";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    // A failed handshake never reaches the server's connection count.
    EXPECT_EQ(server_->connection_count(), 0u);
    // Each case starts its own server and core, so both are dropped at the end of the loop body
    // before the next case starts another.
    side.core.reset();
    sides_.clear();
    server_.reset();
  }
}

TEST_F(CoreOverServerTest, UserInformationNeverLeavesTheProcess) {
  start_server(std::nullopt);
  // The URL carries user and password; the connection line must show *** in their place, and the
  // password must appear in no log line.
  const std::string url = "ws://alice:s3cret@127.0.0.1:" + std::to_string(server_->port()) + "/";
  Side& side = start_core(url);
  ASSERT_TRUE(wait_until([&] { return side.online(); }));
  const std::string text = log_.text();
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_NE(text.find("[signaling] 已连接 ws://***@127.0.0.1:"), std::string::npos) << text;
}

// A server that refuses the connection: the published state names the cause and the next attempt,
// and "立即重试" makes the client try again at once instead of waiting out its backoff.
TEST_F(CoreOverServerTest, ARefusedConnectionIsPublishedAndRetriedOnRequest) {
  // Binding port 0 makes the system pick a free port; the acceptor closes at the end of the block,
  // leaving a port that refuses connections.
  std::uint16_t port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
  }  // closed again: nothing listens there now
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
  SignalClientOptions client;
  client.timing.backoff_initial_ms = 120000;  // the next attempt only comes on request
  // No proxy, so the refusal comes from the direct route.
  client.detect_proxy = [](const std::string&) { return std::optional<ProxyEndpoint>(); };
  // Wall-clock milliseconds before the core starts: the base for the bounds on the published retry
  // time.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  Side& side = start_core(url, client);
  // Returns the first app state from index skip on that has an error string and a positive retry
  // time; skip lets the last wait ignore states published before the retry.
  auto failed_state = [&](std::size_t skip) -> std::optional<Json> {
    auto states = side.sink.app_states();
    for (std::size_t i = skip; i < states.size(); ++i) {
      const Json& at = states[i]["serverRetryAt"];
      if (states[i]["serverError"].is_string() && at.is_number() && at.get<std::int64_t>() > 0) return states[i];
    }
    return std::nullopt;
  };
  ASSERT_TRUE(wait_until([&] { return failed_state(0).has_value(); })) << log_.text();
  Json s = *failed_state(0);
  EXPECT_EQ(s["online"], false);
  EXPECT_EQ(s["serverUrl"], url);
  EXPECT_EQ(s["serverError"], "无法连接信令服务器");
  ASSERT_TRUE(s["serverErrorDetail"].is_string());
  EXPECT_TRUE(s["serverErrorDetail"].get<std::string>().starts_with("连接被拒绝")) << s.dump();
  // 120 s scaled by 0.8 to 1.2.
  EXPECT_GE(s["serverRetryAt"].get<std::int64_t>(), before + 96000);
  // 96000 is 120000 × 0.8; the upper bound is 120000 × 1.2 = 144000 plus 60000 more.
  EXPECT_LE(s["serverRetryAt"].get<std::int64_t>(), before + 144000 + 60000);

  auto failures = [&] {
    const std::string text = log_.text();
    std::size_t n = 0;
    // Counts the failure lines by searching again from one past each hit.
    for (auto at = text.find("[signaling] 连接失败"); at != std::string::npos; at = text.find("[signaling] 连接失败", at + 1)) ++n;
    return n;
  };
  // With exactly one failure seen and a 120 s backoff, a second failure within the wait can only
  // come from the retry command.
  ASSERT_TRUE(wait_until([&] { return failures() == 1; }));
  // States published so far are skipped, so the last wait needs a fresh failed state from the
  // second attempt.
  const std::size_t published = side.sink.app_states().size();
  ASSERT_TRUE(molvex_core::cmd_app_retry_server(side.core));
  EXPECT_TRUE(wait_until([&] { return failures() == 2; })) << log_.text();
  EXPECT_TRUE(wait_until([&] { return failed_state(published).has_value(); }));
}

}  // namespace
}  // namespace molvex_signal::testing
