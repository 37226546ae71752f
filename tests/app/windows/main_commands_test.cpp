/*
 * Tests the main window's commands against a real core started by CoreFixture. That core's secret
 * store is a KeychainVault over an in-memory store. Each test drives the command functions
 * directly and compares the answers as strings through answer_text. It then reads the stored
 * config under CoreLock, or the raw config.json on disk, to see which calls changed state. The
 * last two tests check that the program's command table registers each command for the main window
 * with the right sync or async mode. They also check that dispatch refuses any other window label
 * before the command runs.
 */
#include "app/windows/main_commands.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/windows/device_commands.hpp"
#include "app/windows/update_manager.hpp"
#include "core/app_state.hpp"
#include "core/vault.hpp"
#include "platform/secret/testing/memory_secret_store.hpp"
#include "tests/core/core_fixture.hpp"

namespace molvex_app::main_window {
namespace {

using molvex_core::CoreLock;

// Folds a result into one comparable string: on success the dumped JSON value, so a null value
// reads "null"; on failure "error:" followed by the message.
std::string answer_text(const CommandResult& r) { return r.ok ? r.value.dump() : "error:" + r.error; }

class MainCommands : public molvex_core::testing::CoreFixture {
 protected:
  void SetUp() override {
    // A fixed password is only ever stored sealed.
    start([](molvex_core::CoreOptions& options) {
      // The core's secrets go to a KeychainVault under service "svc", backed by an in-process
      // MemorySecretStore.
      options.secret_store = std::make_shared<molvex_core::KeychainVault>(
          "svc", std::make_shared<molvex_platform::secret::MemorySecretStore>());
    });
    install_sink();
  }
  molvex_core::Config config() {
    // Returns a copy of the config, so the lock is released before the caller inspects it.
    CoreLock lock(core);
    return lock->store.config;
  }
  std::string config_file() {
    // The raw bytes of the persisted config; comparing them before and after a refused call shows
    // that nothing was written.
    std::ifstream in(dir.path() / "config.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// [arguments, answer, what must have been stored]
struct SettingsCase {
  std::string args;
  const char* answer;
  // Optional; when set it runs on the config read after the call, and nullptr means only the
  // answer is checked.
  std::function<void(const molvex_core::Config&)> check;
};

TEST_F(MainCommands, SetSettingsValidatesInOrderAndStoresNothingOnFailure) {
  const std::string before_name = config().device_name;
  const std::string seventy(70, 'a');
  // The cases share one core and run in order, so accepted cases change what later ones see. The
  // third case carries a valid deviceName next to a bad serverUrl, and the name must stay
  // unchanged: every field is checked before any is stored. Seventy 'a' characters are accepted
  // but cut to 64. The URL case keeps its letter case and only loses the surrounding spaces.
  const std::vector<SettingsCase> cases = {
      {"[]", "error:参数错误", nullptr},
      {R"({"deviceName":"   "})", "error:设备名不能为空", nullptr},
      {R"({"deviceName":"书房","serverUrl":"http://x"})", "error:服务器地址需以 ws:// 或 wss:// 开头",
       [&](const auto& c) { EXPECT_EQ(c.device_name, before_name); }},
      {R"({"deviceName":"书房","refreshAfterSession":"true"})", "error:参数错误",
       [&](const auto& c) { EXPECT_EQ(c.device_name, before_name); }},
      {R"({"serverUrl":"wss://"})", "error:服务器地址需以 ws:// 或 wss:// 开头", nullptr},
      {R"({"serverUrl":"wss://a b"})", "error:服务器地址需以 ws:// 或 wss:// 开头", nullptr},
      {R"({"serverUrl":"ftp://host"})", "error:服务器地址需以 ws:// 或 wss:// 开头", nullptr},
      {R"({"serverUrl":5})", "error:参数错误", nullptr},
      {R"({"defaultQuality":"ultra"})", "error:参数错误", nullptr},
      {R"({"updateAutoCheck":1})", "error:参数错误", nullptr},
      {R"({"launchAtLogin":null})", "error:参数错误", nullptr},
      {"{\"deviceName\":\"" + seventy + "\"}", "null",
       [&](const auto& c) { EXPECT_EQ(c.device_name, std::string(64, 'a')); }},
      {R"({"serverUrl":"  WSS://Signal.Example.com:8443/ws  "})", "null",
       [](const auto& c) { EXPECT_EQ(c.server_url, "WSS://Signal.Example.com:8443/ws"); }},
      {R"({"launchAtLogin":true,"defaultQuality":"hd","updateAutoCheck":false,"requireConfirm":true,"other":1})", "null",
       [](const auto& c) {
         EXPECT_TRUE(c.launch_at_login);
         EXPECT_EQ(c.default_quality, "hd");
         EXPECT_FALSE(c.update_auto_check);
         EXPECT_TRUE(c.require_confirm);
       }},
      {"{}", "null", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string file_before = config_file();
    Json args = Json::parse(c.args);
    EXPECT_EQ(answer_text(app_set_settings(core, &args)), c.answer);
    // Only refused calls must leave the file untouched; accepted ones may rewrite it.
    if (std::string(c.answer) != "null") {
      EXPECT_EQ(config_file(), file_before);
    }
    if (c.check) c.check(config());
  }
  // 201 UTF-16 units before trimming is refused even though the trimmed name would fit.
  Json long_name = {{"deviceName", std::string(201, ' ') }};
  EXPECT_EQ(answer_text(app_set_settings(core, &long_name)), "error:参数错误");
  // A missing argument is refused like an argument of the wrong type.
  EXPECT_EQ(answer_text(app_set_settings(core, nullptr)), "error:参数错误");
}

TEST_F(MainCommands, RenameOnlyWhenConnectedReconnectOnlyForANewAddress) {
  Json name = {{"deviceName", "客厅"}};
  ASSERT_TRUE(app_set_settings(core, &name).ok);
  // While the link is disconnected the name is stored but no rename message is queued.
  EXPECT_TRUE(link.take_sent().empty()) << "offline: no rename";

  link.set_connected(true);
  Json name2 = {{"deviceName", "  卧室 "}};
  ASSERT_TRUE(app_set_settings(core, &name2).ok);
  auto sent = link.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  // The trimmed name is what goes out: "  卧室 " becomes "卧室".
  EXPECT_EQ(sent[0].dump(), R"({"type":"rename","name":"卧室"})");
  // Sending the same name again sends nothing, because it matches the stored name after trimming.
  ASSERT_TRUE(app_set_settings(core, &name2).ok);
  EXPECT_TRUE(link.take_sent().empty()) << "same name: no rename";

  (void)link.take_commands();
  const std::string url = config().server_url;
  Json same = {{"serverUrl", url}};
  ASSERT_TRUE(app_set_settings(core, &same).ok);
  Json other = {{"serverUrl", "ws://127.0.0.1:9"}};
  ASSERT_TRUE(app_set_settings(core, &other).ok);
  auto commands = link.take_commands();
  // Repeating the stored address queues no reconnect, and the new address queues exactly one.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), molvex_core::SignalCommand::reconnect), 1);
}

TEST_F(MainCommands, ConnectAnswers) {
  // [argument, connected, answer]
  const std::vector<std::tuple<Json, bool, std::string>> cases = {
      {Json(12345678), true, R"({"ok":false,"error":"设备 ID 应为 9 位数字"})"},
      {Json("12345678"), true, R"({"ok":false,"error":"设备 ID 应为 9 位数字"})"},
      {Json("12345678a"), true, R"({"ok":false,"error":"设备 ID 应为 9 位数字"})"},
      {Json("123-456-789"), true, R"({"ok":false,"error":"设备 ID 应为 9 位数字"})"},
      {Json(" 987 654\u3000321 "), false, R"({"ok":false,"error":"尚未连接到服务器，请稍后再试"})"},
      {Json(" 987 654 321 "), true, R"({"ok":true})"},
      {Json("987654321"), true, R"({"ok":true})"},  // the window is still open: focused, no second session
  };
  for (const auto& [arg, connected, expected] : cases) {
    SCOPED_TRACE(arg.dump());
    link.set_connected(connected);
    EXPECT_EQ(answer_text(app_connect(core, &arg)), expected);
  }
  CoreLock lock(core);
  // Two successful connects to the same ID leave one outgoing session.
  EXPECT_EQ(lock->outgoing.size(), 1u);
}

TEST_F(MainCommands, VerifyModeAllowRemoteAndFixedPassword) {
  // "Both" with a capital letter is refused, so verify modes match case-sensitively. The string
  // "true" is refused where a JSON bool is required.
  Json both("both"), bad("Both"), yes(true), text("true"), pw("secret-66"), empty("");
  EXPECT_EQ(answer_text(app_set_verify_mode(core, &both)), "null");
  EXPECT_EQ(config().verify_mode, "both");
  EXPECT_EQ(answer_text(app_set_verify_mode(core, &bad)), "error:参数错误");
  EXPECT_EQ(answer_text(app_set_verify_mode(core, nullptr)), "error:参数错误");
  EXPECT_EQ(answer_text(app_set_allow_remote(core, &text)), "error:参数错误");
  EXPECT_EQ(answer_text(app_set_allow_remote(core, &yes)), "null");
  EXPECT_TRUE(config().allow_remote);
  EXPECT_EQ(answer_text(app_set_fixed_password(core, &pw)), R"({"ok":true})");
  // An empty fixed password is also answered with ok:true.
  EXPECT_EQ(answer_text(app_set_fixed_password(core, &empty)), R"({"ok":true})");
  const std::string code = config().temp_code;
  EXPECT_EQ(answer_text(app_refresh_temp_code(core)), "null");
  // Each refresh must yield a code that differs from the previous one.
  EXPECT_NE(config().temp_code, code);
  auto state = app_get_state(core);
  ASSERT_TRUE(state.ok);
  EXPECT_EQ(state.value["verifyMode"], "both");
  EXPECT_EQ(state.value["allowRemote"], true);
}

TEST(MainCommandsDesktop, OpenExternalAcceptsHttpsOnlyAsGiven) {
  std::vector<std::string> opened;
  // The first callback opens a URI and returns an error message or nothing. The clipboard callback
  // is null because this test never copies.
  DesktopOps desktop{[&](const std::string& uri) { opened.push_back(uri); return std::optional<std::string>(); }, nullptr};
  // [argument, answer]
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json("HTTPS://Example.org/Path?q=1"), "null"},
      {Json("ftp://example.org/"), "error:只允许打开 https 链接"},
      {Json("http://example.org/"), "error:只允许打开 https 链接"},
      {Json("example.org"), "error:链接无效"},
      {Json("https://example.org/a b"), "error:只允许打开 https 链接"},
      {Json(" https://example.org/"), "error:只允许打开 https 链接"},
      {Json("https://example.org/\u0085"), "error:只允许打开 https 链接"},
      {Json("https://example.org/\x01"), "error:只允许打开 https 链接"},
      {Json("javascript:alert(1)"), "error:链接无效"},
      {Json("https://example.org/" + std::string(2030, 'a')), "error:参数错误"},
      {Json(5), "error:参数错误"},
  };
  for (const auto& [arg, expected] : cases) {
    SCOPED_TRACE(arg.dump());
    EXPECT_EQ(answer_text(app_open_external(&arg, desktop)), expected);
  }
  // Only the first case reached the opener, and its letter case was not changed.
  EXPECT_EQ(opened, std::vector<std::string>{"HTTPS://Example.org/Path?q=1"});
  EXPECT_EQ(answer_text(app_open_external(nullptr, desktop)), "error:参数错误");
}

TEST(MainCommandsDesktop, CopyTextPermissionsAndPanes) {
  std::vector<std::string> copied;
  // The writer reports failure by returning false.
  DesktopOps desktop{nullptr, [&](const std::string& t, std::string*) { copied.push_back(t); return false; }};
  Json text("设备 ID：123 456 789"), number(1);
  EXPECT_EQ(answer_text(app_copy_text(&text, desktop)), "null") << "a failed write is only logged";
  EXPECT_EQ(answer_text(app_copy_text(&number, desktop)), "error:参数错误");
  EXPECT_EQ(copied, std::vector<std::string>{"设备 ID：123 456 789"});

  // Covers all four combinations: screen access is reported as the string "granted" or "denied",
  // accessibility as a bool.
  for (bool screen : {false, true}) {
    for (bool input : {false, true}) {
      DisplayProbe probe{[=] { return screen; }, [=] { return input; }};
      Json expected = {{"screen", screen ? "granted" : "denied"}, {"accessibility", input}};
      EXPECT_EQ(answer_text(app_check_permissions(probe)), expected.dump());
    }
  }
  for (const char* k : {"screen", "accessibility", "localNetwork"}) {
    Json v(k);
    EXPECT_EQ(answer_text(app_open_permission_settings(&v)), "null") << k;
  }
  // Pane names are matched case-sensitively.
  Json wrong("Screen");
  EXPECT_EQ(answer_text(app_open_permission_settings(&wrong)), "error:参数错误");
}

// Every main-window command is in the program's table for the main window only.
TEST(MainCommandsTable, RegisteredForTheMainWindowOnly) {
  // The expected mode of each command; the keyring, fixed password, device list and update check
  // run async.
  const std::vector<std::pair<std::string, CommandMode>> names = {
      {"app_get_state", CommandMode::sync}, {"app_set_settings", CommandMode::sync},
      {"app_set_verify_mode", CommandMode::sync}, {"app_set_allow_remote", CommandMode::sync},
      {"app_refresh_temp_code", CommandMode::sync}, {"app_set_fixed_password", CommandMode::async},
      {"app_unlock_keyring", CommandMode::async},
      {"app_copy_text", CommandMode::sync}, {"app_connect", CommandMode::sync},
      {"app_retry_server", CommandMode::sync},
      {"app_check_permissions", CommandMode::sync}, {"app_open_permission_settings", CommandMode::sync},
      {"app_open_external", CommandMode::sync}, {"app_quit", CommandMode::sync},
      {"app_get_devices", CommandMode::async}, {"app_set_device_favorite", CommandMode::sync},
      {"app_set_device_remark", CommandMode::sync}, {"app_remove_device", CommandMode::sync},
      {"app_clear_device_password", CommandMode::sync}, {"app_get_update", CommandMode::sync},
      {"app_check_update", CommandMode::async}, {"app_skip_update", CommandMode::sync},
      {"app_open_update", CommandMode::sync},
  };
  for (const auto& [name, mode] : names) {
    // find returns null for a name that is not registered, which fails the test for that name.
    const CommandSpec* spec = program_commands().find(name);
    ASSERT_NE(spec, nullptr) << name;
    EXPECT_EQ(spec->kind, WindowKind::app) << name;
    EXPECT_EQ(spec->mode, mode) << name;
  }
}

class MainCommandsDispatch : public MainCommands {};

TEST_F(MainCommandsDispatch, OtherWindowsAreRefusedBeforeAnyEffect) {
  auto app = std::make_shared<App>();
  app->core = core;
  app->executor = runtime.executor();
  // Only the exact label "main" may call; "Main" is refused, so the match is case-sensitive.
  for (const char* label : {"overlay", "viewer-1", "Main", "nothing"}) {
    IpcRequest request{label, "app_set_allow_remote", true, R"({"v":true})", {}};
    std::optional<IpcAnswer> answer;
    // invoke_dispatch returns true because the request was answered, even though the answer is a
    // refusal.
    ASSERT_TRUE(invoke_dispatch(program_commands(), app, request, [&](IpcAnswer a) { answer = a; }));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403) << label;
    EXPECT_EQ(answer->body, "\"禁止访问\"") << label;
  }
  // None of the refused requests changed the setting.
  EXPECT_FALSE(config().allow_remote);
  IpcRequest ok{"main", "app_set_allow_remote", true, R"({"v":true})", {}};
  std::optional<IpcAnswer> answer;
  ASSERT_TRUE(invoke_dispatch(program_commands(), app, ok, [&](IpcAnswer a) { answer = a; }));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // The same request from "main" succeeds and does store the value.
  EXPECT_TRUE(config().allow_remote);
}

}  // namespace
}  // namespace molvex_app::main_window
