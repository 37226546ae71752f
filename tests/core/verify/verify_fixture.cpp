/*
 * Implements the VerifyScenario fixture helpers, which run a host core and a viewer core over a
 * RelayTransport, each side with its own data directory under one temporary directory. SetUp
 * builds the transport from the test parameter and then the two cores on it. start() writes each
 * side's config.json, starts both cores, and then sets the host's remote-control settings under
 * its lock. connect(), submit() and establish() act as the viewer and wait for the cores to
 * settle, while the query helpers read either side's CoreState under its lock or filter what the
 * server received. test_sdp builds a minimal SDP whose fingerprint varies with one byte.
 */
#include <fstream>

#include <fmt/format.h>

#include "core/settings_ops.hpp"
#include "core/shell_commands.hpp"
#include "core/vault.hpp"
#include "platform/secret/testing/memory_secret_store.hpp"
#include "tests/core/verify/verify_scenarios.hpp"

namespace molvex_core::testing {

void VerifyScenario::SetUp() {
  transport = GetParam().make();
  // The cores are built on *transport, so TearDown releases them before the transport.
  cores = std::make_unique<TwoCores>(*transport, dir.path());
}

void VerifyScenario::TearDown() {
  cores.reset();
  transport.reset();
}

void VerifyScenario::fresh() {
  TearDown();
  // Removing the side directories between teardown and setup means start() finds no config or
  // state left by the previous case.
  std::filesystem::remove_all(dir.path() / "host");
  std::filesystem::remove_all(dir.path() / "viewer");
  SetUp();
}

void VerifyScenario::start(const std::string& verify_mode, bool require_confirm) {
  // The names go to the server at registration, so they are on disk before the cores start.
  for (auto [side, name] : {std::pair{"host", "书房电脑"}, std::pair{"viewer", "笔记本"}}) {
    std::filesystem::create_directories(dir.path() / side);
    // Only the host takes extra keys from host_config; the viewer starts from an empty object, and
    // both sides get a deviceName.
    Json config = side == std::string("host") ? host_config : Json::object();
    config["deviceName"] = name;
    std::ofstream(dir.path() / side / "config.json") << config.dump();
  }
  cores->start([this](std::size_t side, CoreOptions& options) {
    // The host uses host_secret_store only when a test has set it; otherwise each side gets a
    // vault over its own in-memory store.
    options.secret_store = side == kHost && host_secret_store
                               ? host_secret_store()
                               : std::make_shared<KeychainVault>(std::string(kVaultServiceName),
                                                                 std::make_shared<molvex_platform::secret::MemorySecretStore>());
    options.platform = side == kHost ? "linux" : "win";
  });
  with_state(kHost, [&](CoreState& s) {
    s.store.config.allow_remote = true;
    s.store.config.temp_code = kTempCode;
    s.store.config.verify_mode = verify_mode;
    s.store.config.require_confirm = require_confirm;
    // A fixed password already present, such as one given through host_config, is kept rather than
    // overwritten.
    if (s.store.config.fixed_password.empty()) {
      ASSERT_FALSE(store_fixed_password(s.store, kFixedPassword).has_value());
    }
  });
  ASSERT_FALSE(cores->device_id(kHost).empty());
  ASSERT_FALSE(cores->device_id(kViewer).empty());
}

std::string VerifyScenario::connect() {
  // Counting OpenViewer events beforehand tells a new window from earlier ones; when none opens,
  // the label stays empty, and that empty label is subscribed and returned.
  const std::size_t opened = viewer_events<ui::OpenViewer>().size();
  Json answer = cmd_app_connect(cores->core(kViewer), Json(cores->device_id(kHost)));
  EXPECT_EQ(answer, (Json{{"ok", true}}));
  std::string label;
  if (!cores->sync_pump(kViewer)) ADD_FAILURE() << "viewer pump stuck";
  auto windows = viewer_events<ui::OpenViewer>();
  if (windows.size() > opened) label = windows.back().label;
  page_subscribe(cores->core(kViewer), label);
  EXPECT_TRUE(cores->settle());
  return label;
}

void VerifyScenario::submit(const std::string& label, const std::string& code, bool remember) {
  viewer_submit_code(cores->core(kViewer), label, Json(code), Json(remember));
  EXPECT_TRUE(cores->settle());
}

std::string VerifyScenario::establish() {
  std::string label = connect();
  submit(label, kTempCode);
  EXPECT_EQ(viewer_state(label), OutgoingState::active);
  return label;
}

void VerifyScenario::with_state(std::size_t side, const std::function<void(CoreState&)>& body) {
  CoreLock lock(cores->core(side));
  body(*lock);
}

std::string VerifyScenario::host_conn_id() {
  std::string id;
  with_state(kHost, [&](CoreState& s) {
    // The most recent incoming session is taken, or an empty ID when there is none.
    if (!s.incoming.empty()) id = s.incoming.back().conn_id;
  });
  return id;
}

std::string VerifyScenario::host_code() {
  std::string code;
  with_state(kHost, [&](CoreState& s) { code = s.store.config.temp_code; });
  return code;
}

std::size_t VerifyScenario::incoming_count() {
  std::size_t n = 0;
  with_state(kHost, [&](CoreState& s) { n = s.incoming.size(); });
  return n;
}

OutgoingState VerifyScenario::viewer_state(const std::string& label) {
  // A label with no outgoing session reads as ended; when several sessions match, the last one
  // wins.
  OutgoingState st = OutgoingState::ended;
  with_state(kViewer, [&](CoreState& s) {
    for (const auto& o : s.outgoing) {
      if (o.window_label == label) st = o.state;
    }
  });
  return st;
}

std::string VerifyScenario::viewer_conn_id(const std::string& label) {
  std::string id;
  with_state(kViewer, [&](CoreState& s) {
    for (const auto& o : s.outgoing) {
      if (o.window_label == label) id = o.conn_id;
    }
  });
  return id;
}

std::vector<Json> VerifyScenario::page_kinds(const std::string& label, const std::string& kind) {
  std::vector<Json> out;
  for (auto& m : page(label)) {
    if (m.value("kind", "") == kind) out.push_back(m);
  }
  return out;
}

std::vector<Json> VerifyScenario::server_got(std::size_t side, std::size_t from) {
  auto all = transport->received(side);
  // from is clamped to the count received, so an index past the end yields an empty vector instead
  // of an out-of-range iterator.
  return std::vector<Json>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
}

std::vector<Json> VerifyScenario::signals_of(std::size_t side, const std::string& kind, std::size_t from) {
  std::vector<Json> out;
  for (auto& m : server_got(side, from)) {
    // Only messages of type signal whose data is an object of the given kind count, and the data
    // object itself is returned.
    if (m.value("type", "") == "signal" && m.contains("data") && m["data"].is_object() &&
        m["data"].value("kind", "") == kind) {
      out.push_back(m["data"]);
    }
  }
  return out;
}

std::string test_sdp(int byte) {
  std::string fp;
  // Each of the 32 bytes counts up from byte and wraps at 256, joined by colons: byte 0xFE gives
  // FE:FF:00:01 and so on.
  for (int i = 0; i < 32; ++i) fp += fmt::format("{}{:02X}", i ? ":" : "", (byte + i) & 0xFF);
  return fmt::format("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=fingerprint:sha-256 {}\r\n"
                     "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
                     fp);
}

}  // namespace molvex_core::testing
