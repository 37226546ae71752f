/*
 * Tests the main window's device commands and the update manager against a CoreFixture, which
 * provides a core, a fake signalling link and a temporary data directory. The device tests cover
 * three things: when a presence query goes out over the link, how long the caller waits for a
 * reply, and how edits are validated and saved to config.json. The update tests start from raw
 * manifest text and go through read_manifest and check_for_update, with an UpdateEnv of fakes that
 * records what is emitted and opened. They end with deadline_fetch doing real GETs against
 * loopback servers.
 */
#include "app/windows/device_commands.hpp"

#include <fstream>
#include <future>
#include <thread>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "app/windows/update_manager.hpp"
#include "core/config_store.hpp"
#include "signal/testing/scripted_http_server.hpp"
#include "tests/core/core_fixture.hpp"
#include "tests/core/log_capture.hpp"

namespace molvex_app::main_window {
namespace {

using molvex_core::CoreLock;
using molvex_signal::unexpected;

// Turns a result into one string, either the dumped value or "error:" plus the message, so table
// rows compare with a single equality.
std::string result_text(const CommandResult& r) { return r.ok ? r.value.dump() : "error:" + r.error; }

class DeviceCommands : public molvex_core::testing::CoreFixture {
 protected:
  // Stores two devices with last-connected times 2000 and 1000 and saves them, so config.json has
  // a baseline for the byte comparison later.
  void SetUp() override {
    start();
    install_sink();
    CoreLock lock(core);
    molvex_core::store_remember_device(lock->store, "111222333", "办公室", "win", 2000);
    molvex_core::store_remember_device(lock->store, "444555666", "MacBook", "mac", 1000);
    (void)molvex_core::store_save_config(lock->store);
  }
  molvex_core::Device device(const std::string& id) {
    CoreLock lock(core);
    // Dereferences without a check, so the id must already be stored.
    return *molvex_core::store_find_device(lock->store, id);
  }
  std::string config_file() {
    std::ifstream in(dir.path() / "config.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(DeviceCommands, OfflineListHasUnknownPresenceAtOnce) {
  {
    CoreLock lock(core);
    // The cached presence is true, yet the offline list reports null for every device and sends
    // nothing over the link.
    lock->presence["111222333"] = true;
  }
  auto r = app_get_devices(core, std::chrono::milliseconds(5000));
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value[0].dump(),
            R"({"id":"111222333","name":"办公室","platform":"win","remark":"","favorite":false,"lastConnectedAt":2000,"savedPassword":false,"online":null})");
  EXPECT_TRUE(link.take_sent().empty());
}

TEST_F(DeviceCommands, OnlineWithoutAnswerWaitsThenKeepsEarlierPresence) {
  link.set_connected(true);
  {
    CoreLock lock(core);
    lock->presence["444555666"] = false;
  }
  // Connected, but nobody answers within 150 ms. The device with no cached presence stays null,
  // and the one cached as false keeps false.
  auto r = app_get_devices(core, std::chrono::milliseconds(150));
  ASSERT_TRUE(r.ok);
  auto sent = link.take_sent();
  // The core's own presence timer may have asked too: every message is the same query.
  ASSERT_GE(sent.size(), 1u);
  // The query lists every stored id in store order.
  for (const auto& m : sent) EXPECT_EQ(m.dump(), R"({"type":"presence","ids":["111222333","444555666"]})");
  EXPECT_TRUE(r.value[0]["online"].is_null());
  EXPECT_EQ(r.value[1]["online"], false);
}

// The waiter's timing: offline answers at once (nothing to wait for), a silent server costs the
// whole wait, and one presence reply wakes every caller waiting at that moment. The bounds are one
// sided (a lower bound for the wait, a generous upper bound for "at once"), so load cannot fail them.
TEST_F(DeviceCommands, PresenceWaiterTiming) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  EXPECT_EQ(kPresenceWait, 1500ms);

  auto began = Clock::now();
  ASSERT_TRUE(app_get_devices(core, 60s).ok);
  EXPECT_LT(Clock::now() - began, 30s) << "offline: no wait for a reply that cannot come";

  link.set_connected(true);
  began = Clock::now();
  ASSERT_TRUE(app_get_devices(core, 400ms).ok);
  EXPECT_GE(Clock::now() - began, 400ms) << "a silent server: the whole wait";
  (void)link.take_sent();

  // Three callers wait with a long bound; each registers before it sends its query. One reply, sent
  // after all three queries are out, wakes them all, and each sees the answer.
  std::vector<std::future<CommandResult>> callers;
  // Each caller runs on its own thread. The loop below waits up to 3000 × 10 ms for all three
  // queries to be sent before replying.
  for (int i = 0; i < 3; ++i) callers.push_back(std::async(std::launch::async, [this] { return app_get_devices(core, 60s); }));
  std::size_t queries = 0;
  for (int i = 0; i < 3000 && queries < 3; ++i) {
    queries += link.take_sent().size();
    if (queries < 3) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(queries, 3u);
  began = Clock::now();
  // One presence message must satisfy all three waiters at once.
  link.emit(molvex_core::signal_event::Message{Json{{"type", "presence"}, {"online", {{"111222333", true}, {"444555666", false}}}}});
  for (auto& f : callers) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready) << "every waiter wakes on the one reply";
    CommandResult r = f.get();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value[0]["online"], true);
    EXPECT_EQ(r.value[1]["online"], false);
  }
  EXPECT_LT(Clock::now() - began, 30s);
}

TEST_F(DeviceCommands, EditsValidateTheirArguments) {
  // The rejected inputs are a string "true" where a boolean is required, a five-digit id and a
  // missing id. An unknown id is accepted as a no-op that answers null.
  Json id("111222333"), short_id("12345"), unknown("999999999"), yes(true), text_true("true");
  Json blanks("   "), long_remark(std::string(201, 'x')), remark(" 家里 "), seventy(std::string(70, 'r'));
  // [call, answer]
  const std::vector<std::pair<std::function<CommandResult()>, std::string>> cases = {
      {[&] { return app_set_device_favorite(core, &id, &text_true); }, "error:参数错误"},
      {[&] { return app_set_device_favorite(core, &short_id, &yes); }, "error:参数错误"},
      {[&] { return app_set_device_favorite(core, nullptr, &yes); }, "error:参数错误"},
      {[&] { return app_set_device_favorite(core, &unknown, &yes); }, "null"},
      {[&] { return app_set_device_favorite(core, &id, &yes); }, "null"},
      {[&] { return app_set_device_remark(core, &id, &long_remark); }, "error:参数错误"},
      {[&] { return app_set_device_remark(core, &id, &remark); }, "null"},
      {[&] { return app_remove_device(core, &short_id); }, "error:参数错误"},
      {[&] { return app_clear_device_password(core, &id); }, "false"},
      {[&] { return app_clear_device_password(core, &short_id); }, "error:参数错误"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(result_text(cases[i].first()), cases[i].second) << i;
  EXPECT_TRUE(device("111222333").favorite);
  EXPECT_EQ(device("111222333").remark, "家里");
  // A 201-character remark is refused, but 70 characters are accepted and cut to 64.
  ASSERT_TRUE(app_set_device_remark(core, &id, &seventy).ok);
  EXPECT_EQ(device("111222333").remark, std::string(64, 'r'));
  // A remark of only spaces is trimmed to empty.
  ASSERT_TRUE(app_set_device_remark(core, &id, &blanks).ok);
  EXPECT_EQ(device("111222333").remark, "");

  const std::string before = config_file();
  // Removing an unknown id must leave config.json byte for byte unchanged.
  ASSERT_TRUE(app_remove_device(core, &unknown).ok);
  EXPECT_EQ(config_file(), before);
  ASSERT_TRUE(app_remove_device(core, &id).ok);
  CoreLock lock(core);
  ASSERT_EQ(lock->store.config.devices.size(), 1u);
  EXPECT_EQ(lock->store.config.devices[0].id, "444555666");
}

// ---- update manager ----------------------------------------------------------------------------

std::string manifest(const std::string& version, const std::string& extra_cv = "", const std::string& extra = "") {
  // extra goes at the top level and must end with a comma. extra_cv goes inside parts.cv and must
  // begin with one.
  return R"({"slug":"molvex",)" + extra + R"("parts":{"cv":{"version":")" + version + "\"" + extra_cv + "}}}";
}

TEST(UpdateManifest, ReadTable) {
  // [body, failure text or the version read]
  const std::vector<std::pair<std::string, std::string>> cases = {
      // The reader's own reason follows the colon.
      {"not json", "error:版本信息不是 JSON：[json.exception.parse_error.101]"},
      {std::string(65, '[') + std::string(65, ']'), "error:版本信息不是 JSON：嵌套超过 64 层"},
      {R"({"slug":"other","parts":{"cv":{"version":"1.0"}}})", "error:版本信息格式不对"},
      {R"({"slug":"molvex"})", "error:版本信息格式不对"},
      {R"({"slug":"molvex","parts":{"pro":{"version":"1.0"}}})", "error:版本信息格式不对"},
      {R"({"slug":"molvex","parts":{"cv":{"version":1}}})", "error:版本信息格式不对"},
      {R"({"slug":"molvex","parts":{"cv":{"version":"1.2.3.4.5"}}})", "error:版本信息格式不对"},
      {"[1]", "error:版本信息格式不对"},
      {manifest(" v0.2.4-beta "), "0.2.4-beta"},
  };
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(body);
    auto r = read_manifest(body, "0.2.3", "linux-x64");
    if (expected.starts_with("error:")) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(expected.substr(6))) << r.error();
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->version, expected);
      EXPECT_TRUE(r->newer);
    }
  }
  EXPECT_FALSE(read_manifest(manifest("V0.2.3.0"), "0.2.3", "linux-x64")->newer);
  EXPECT_FALSE(read_manifest(manifest("0.2.2"), "0.2.3", "linux-x64")->newer);
}

TEST(UpdateManifest, NotesPagesDownloadsAndDate) {
  const std::string long_note(300, 'n');
  auto r = read_manifest(manifest("0.3.0", R"(,"notes":{"zh":["一", 5, "  二   三 ", "", "四", "五"]})",
                                  R"("date":")" + std::string(40, '9') + R"(","page":{"zh":"https://github.com/x/releases"},)"),
                         "0.2.3", "linux-x64");
  ASSERT_TRUE(r);
  // The number 5 and the empty string are dropped, and the inner spaces collapse. Only three notes
  // remain, so the last string is cut.
  EXPECT_EQ(r->notes, (std::vector<std::string>{"一", "二 三", "四"}));
  EXPECT_EQ(r->page, "https://github.com/x/releases");
  // A 40-character date is kept to 32 characters.
  EXPECT_EQ(r->date, std::string(32, '9'));
  auto long_one = read_manifest(manifest("0.3.0", R"(,"notes":{"zh":[")" + long_note + R"("]})"), "0.2.3", "linux-x64");
  // A 300-character note becomes its first 199 characters plus an ellipsis. With no page given,
  // the product page is used.
  EXPECT_EQ(long_one->notes, std::vector<std::string>{std::string(199, 'n') + "…"});
  EXPECT_EQ(long_one->page, std::string(kProductPage));

  // [download address, accepted]
  const std::vector<std::pair<std::string, bool>> downloads = {
      {"https://molvex.app/d/molvex.deb", true},      {"https://molvex.app:8443/d", false},
      {"https://user@molvex.app/d", false},            {"https://evil.example/d", false},
      {"http://molvex.app/d", false},                  {"https://dl.molvex.app/d", true},
  };
  for (const auto& [address, accepted] : downloads) {
    auto d = read_manifest(manifest("0.3.0", R"(,"downloads":{"linux-x64":")" + address + R"(","mac-x64":"https://molvex.app/m"})"),
                           "0.2.3", "linux-x64");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->download.has_value(), accepted) << address;
  }
  // A page that fails the check falls back to the top-level page, then to the product page.
  auto fallback = read_manifest(manifest("0.3.0", R"(,"page":{"zh":"https://evil.example/"})",
                                         R"("page":{"zh":"https://gitee.com/molvex"},)"),
                                "0.2.3", "linux-x64");
  // The page inside parts.cv fails the host check, so the top-level page is used instead.
  EXPECT_EQ(fallback->page, "https://gitee.com/molvex");
}

class UpdateChecks : public molvex_core::testing::CoreFixture {
 protected:
  void SetUp() override {
    start();
    env.manifest_url = [] { return std::string("https://molvex.app/m.json"); };
    // With no body set, the fetch fails as a connection error; otherwise it returns the body as it
    // stands.
    env.fetch = [this](const std::string&) -> molvex_signal::Expected<std::string, std::string> {
      if (!body) return unexpected(std::string("连接失败"));
      return *body;
    };
    env.emit_to_main = [this](const Json& p) { emitted.push_back(p); };
    env.open_uri = [this](const std::string& uri) { opened.push_back(uri); return std::optional<std::string>(); };
    env.platform_key = "linux-x64";
  }
  std::string check(bool manual) { return check_for_update(core, mgr, env, manual)["status"].get<std::string>(); }
  void skip(const std::string& v) {
    CoreLock lock(core);
    lock->store.config.update_skip_version = v;
  }

  UpdateMgr mgr;
  UpdateEnv env;
  std::optional<std::string> body;
  std::vector<Json> emitted;
  std::vector<std::string> opened;
};

TEST_F(UpdateChecks, SkipMatrixAndSlots) {
  body = manifest("0.3.0", R"(,"downloads":{"linux-x64":"https://molvex.app/d.deb"},"page":{"zh":"https://molvex.app/r"})");
  skip("0.3.0");
  // An automatic check ignores a skipped version and stores no offer.
  EXPECT_EQ(check(false), "skipped");
  EXPECT_TRUE(emitted.empty()) << "an automatic check that finds the skipped version is silent";
  EXPECT_EQ(app_get_update(mgr).value.dump(), "null");
  // A manual check offers the version despite the skip, and emits it with manual set and
  // hasDownload true.
  EXPECT_EQ(check(true), "available");
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].dump(),
            R"({"status":"available","manual":true,"current":"0.2.3","info":{"version":"0.3.0","current":"0.2.3","date":"","notes":[],"hasDownload":true}})");
  EXPECT_EQ(app_get_update(mgr).value["version"], "0.3.0");

  skip("");
  emitted.clear();
  EXPECT_EQ(check(false), "available");
  EXPECT_EQ(emitted.size(), 1u);

  // A failed check leaves the offer; a check that finds nothing newer clears it.
  body.reset();
  // A failed automatic check keeps the earlier offer and emits nothing. A failed manual check
  // emits an error with null info.
  EXPECT_EQ(check(false), "error");
  EXPECT_EQ(emitted.size(), 1u);
  EXPECT_EQ(app_get_update(mgr).value["version"], "0.3.0");
  EXPECT_EQ(check(true), "error");
  EXPECT_EQ(emitted.back().dump(), R"({"status":"error","manual":true,"current":"0.2.3","info":null})");
  body = manifest("0.2.3");
  // A check that finds nothing newer clears the stored offer.
  EXPECT_EQ(check(false), "latest");
  EXPECT_EQ(app_get_update(mgr).value.dump(), "null");
}

TEST_F(UpdateChecks, OpenAddressTableAndSkip) {
  Json download("download"), page("page"), other("file");
  // With no offer, "download" opens the product page. Any value other than "download" or "page" is
  // refused.
  ASSERT_TRUE(app_open_update(mgr, env, &download).ok);
  EXPECT_EQ(result_text(app_open_update(mgr, env, &other)), "error:参数错误");
  body = manifest("0.3.0", R"(,"page":{"zh":"https://molvex.app/r"})");
  (void)check(true);
  // This offer has no download, so both requests open the release page.
  ASSERT_TRUE(app_open_update(mgr, env, &download).ok);  // no download: the release page
  ASSERT_TRUE(app_open_update(mgr, env, &page).ok);
  EXPECT_EQ(opened, (std::vector<std::string>{std::string(kProductPage), "https://molvex.app/r", "https://molvex.app/r"}));

  // "abc" and a 34-character version are both refused. A valid skip is stored in the config and
  // also drops the current offer.
  Json bad("abc"), too_long("0.2." + std::string(30, '1')), good("0.3.0");
  EXPECT_EQ(result_text(app_skip_update(core, mgr, &bad)), "error:版本号无效");
  EXPECT_EQ(result_text(app_skip_update(core, mgr, &too_long)), "error:版本号无效");
  EXPECT_EQ(result_text(app_skip_update(core, mgr, &good)), "null");
  EXPECT_EQ(app_get_update(mgr).value.dump(), "null");
  CoreLock lock(core);
  EXPECT_EQ(lock->store.config.update_skip_version, "0.3.0");
}

TEST(UpdateEnvTest, ManifestAddress) {
  EXPECT_EQ(update_manifest_url(nullptr), kBuiltinManifestUrl);
  // Blank text falls back to the built-in address; anything else is trimmed.
  EXPECT_EQ(update_manifest_url("  \t "), kBuiltinManifestUrl);
  EXPECT_EQ(update_manifest_url(" http://127.0.0.1:8/m.json "), "http://127.0.0.1:8/m.json");
  EXPECT_EQ(update_platform_key(), "linux-x64");

  molvex_test::LogCapture log;
  log_manifest_override("  ");
  log_manifest_override(" http://127.0.0.1:8/m.json ");
  const std::string text = log.text();
  EXPECT_NE(text.find("[update] 版本信息地址由环境变量 MOLVEX_UPDATE_URL 指定：http://127.0.0.1:8/m.json\n"),
            std::string::npos) << text;
  // Only the non-blank override is logged, and the variable's name appears exactly once.
  EXPECT_EQ(text.find("MOLVEX_UPDATE_URL", text.find("MOLVEX_UPDATE_URL") + 1), std::string::npos) << text;
}

// The real GET against loopback servers: a slow one hits the deadline, hostile ones end as errors.
TEST(UpdateFetch, LoopbackServers) {
  molvex_core::Runtime runtime{2};
  // Every fetch made through this has a 300 ms deadline.
  auto fetch = deadline_fetch(runtime.executor(), std::chrono::milliseconds(300));

  boost::asio::io_context idle;
  // The io_context is never run, so connections wait in the backlog without an answer and the
  // fetch must time out.
  boost::asio::ip::tcp::acceptor silent(idle, {boost::asio::ip::make_address("127.0.0.1"), 0});  // never answers
  const auto started = std::chrono::steady_clock::now();
  auto slow = fetch("http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/m.json");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "超时");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // A refused connection fails fast with its own error, not the timeout.
  auto refused = fetch("http://127.0.0.1:9/latest.json");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error(), "超时");

  auto ok = [](const std::string& b) { return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b; };
  // A body one byte over 0x40000 is refused.
  molvex_signal::testing::ScriptedHttpServer big([&](const std::string&) { return ok(std::string(0x40001, ' ')); });
  EXPECT_FALSE(fetch("http://127.0.0.1:" + std::to_string(big.port()) + "/m.json"));
  std::string loop_url;
  molvex_signal::testing::ScriptedHttpServer looping([&](const std::string&) {
    return "HTTP/1.1 302 Found\r\nLocation: " + loop_url + "\r\nContent-Length: 0\r\n\r\n";
  });
  loop_url = "http://127.0.0.1:" + std::to_string(looping.port()) + "/again";
  // A redirect that points back to itself ends as an error instead of looping forever.
  EXPECT_FALSE(fetch(loop_url));
  molvex_signal::testing::ScriptedHttpServer garbage([&](const std::string&) { return ok("{\"slug\":"); });
  auto g = fetch("http://127.0.0.1:" + std::to_string(garbage.port()) + "/m.json");
  ASSERT_TRUE(g);
  auto read = read_manifest(*g, "0.2.3", "linux-x64");
  ASSERT_FALSE(read);
  // Truncated JSON is fetched successfully, and it is read_manifest that rejects it.
  EXPECT_TRUE(read.error().starts_with("版本信息不是 JSON："));
}

}  // namespace
}  // namespace molvex_app::main_window
