// The page interface, transport, guards and dispatcher in a real WebKitGTK web view.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/base/log.hpp"
#include "tests/platform/webview/shell_fixture.hpp"

namespace molvex_test {
namespace {

using molvex_app::CommandCall;
using molvex_app::CommandMode;
using molvex_app::CommandResult;
using molvex_app::WindowKind;
using molvex_app::ArgForm;

// Prefix for every test script: report calls t_report with {key, value}, and settle turns a
// promise into {ok, v} or {ok: false, e} with the error as text, so rejections can be reported and
// compared as JSON rather than ending the script.
constexpr const char* kHelpers = R"JS(
const shell = window.__molvexShell;
const report = (key, value) => shell.invoke('t_report', {key, value});
const settle = async (p) => { try { return {ok: true, v: await p}; } catch (e) { return {ok: false, e: String(e)}; } };
)JS";

// Every test window is 400 by 300; kind_name defaults to app.
webview::WindowSpec spec(const std::string& label, const std::string& page, const std::string& kind = "app") {
  webview::WindowSpec s;
  s.label = label;
  s.page = page;
  s.kind_name = kind;
  s.width = 400;
  s.height = 300;
  return s;
}

std::filesystem::path g_log_path;

class ShellIpcTest : public ::testing::Test {
 protected:
  // One logger for the whole suite, writing to a per-process file, so the navigation test can
  // search it for warnings.
  static void SetUpTestSuite() {
    g_log_path = std::filesystem::temp_directory_path() / ("molvex-shell-ipc-" + std::to_string(::getpid()) + ".log");
    molvex_core::log::LoggerConfig config;
    config.path = g_log_path;
    molvex_core::log::install(std::move(config));
  }
  static std::string log_text() {
    // Flushed first so warnings logged just before are in the file when it is read.
    molvex_core::log::flush();
    std::ifstream in(g_log_path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void open(const std::string& label, const std::string& page, const std::string& kind = "app") {
    // create_window returns nullopt on success; any other value fails the test.
    ASSERT_EQ(f.shell().create_window(spec(label, page, kind)), std::nullopt);
  }
  // Each test gets a new fixture, so pages, commands, windows and reports do not carry over.
  ShellFixture f;
};

// One page covers four outcomes of invoke: a value echoed with its nested Unicode intact plus the
// caller's label, a failure message, an unknown name, and a command returning null.
TEST_F(ShellIpcTest, ResolvesRejectsAndNamesUnknownCommands) {
  f.table().add({"t_echo", std::nullopt, CommandMode::sync, {{"v"}}, [](const CommandCall& c) {
                   return CommandResult::value_of(Json{{"got", c.arg("v") ? *c.arg("v") : Json()}, {"label", c.label}});
                 }});
  f.table().add({"t_fail", std::nullopt, CommandMode::sync, {}, [](const CommandCall&) { return CommandResult::fail("出错了"); }});
  f.script_page("/t/rt.html", std::string(kHelpers) + R"JS(
(async () => {
  report('echo', await settle(shell.invoke('t_echo', {v: {a: [1, '中文']}})));
  report('fail', await settle(shell.invoke('t_fail', {})));
  report('unknown', await settle(shell.invoke('app_quit ', {})));
  report('nullres', await settle(shell.invoke('t_report', {key: 'x'})));
})();
)JS");
  open("main", "t/rt.html");
  // nullres is the last report the page sends.
  ASSERT_TRUE(f.wait_report("main", "nullres"));
  EXPECT_EQ(*f.report("main", "echo"), Json::parse(R"({"ok":true,"v":{"got":{"a":[1,"中文"]},"label":"main"}})"));
  EXPECT_EQ(*f.report("main", "fail"), Json::parse(R"({"ok":false,"e":"出错了"})"));
  // The trailing space is part of the name: the call does not reach app_quit, and the error quotes
  // the name exactly as sent.
  EXPECT_EQ(*f.report("main", "unknown"), Json::parse(R"({"ok":false,"e":"未知命令：app_quit "})"));
  // t_report returns null, so invoke resolves with null rather than rejecting.
  EXPECT_EQ(*f.report("main", "nullres"), Json::parse(R"({"ok":true,"v":null})"));
}

// A command bound to a window kind is refused from windows of other kinds; all six windows here
// are opened with kind_name app, and the expectations below show the label decides: main is app,
// viewer- and viewer-abc are viewer, overlay is overlay, and Main and overlay1 match none.
TEST_F(ShellIpcTest, WindowKindTableAndArgumentOrdering) {
  for (auto [name, kind] : {std::pair{"t_app", WindowKind::app}, {"t_viewer", WindowKind::viewer}, {"t_overlay", WindowKind::overlay}}) {
    f.table().add({name, kind, CommandMode::sync, {}, [](const CommandCall&) { return CommandResult::value_of("ok"); }});
  }
  // t_need wants two text arguments and a viewer window, so it shows which check comes first.
  f.table().add({"t_need", WindowKind::viewer, CommandMode::sync, {{"ch", ArgForm::required_text}, {"text", ArgForm::required_text}},
                 [](const CommandCall&) { return CommandResult::value_of("ok"); }});
  f.script_page("/t/kind.html", std::string(kHelpers) + R"JS(
(async () => {
  const out = {};
  for (const c of ['t_app', 't_viewer', 't_overlay']) {
    const r = await settle(shell.invoke(c, {}));
    out[c] = r.ok ? r.v : r.e;
  }
  out.need_missing = (await settle(shell.invoke('t_need', {text: 'x'}))).e || 'resolved';
  out.need_typed = (await settle(shell.invoke('t_need', {ch: 5, text: 'x'}))).e || 'resolved';
  const both = await settle(shell.invoke('t_need', {ch: 'c', text: 'x'}));
  out.need_both = both.ok ? both.v : both.e;
  report('kinds', out);
})();
)JS");
  const std::vector<std::string> labels = {"main", "viewer-", "viewer-abc", "overlay", "Main", "overlay1"};
  for (const auto& label : labels) open(label, "t/kind.html");
  // All six windows load together; each wait pumps the loop for all of them.
  for (const auto& label : labels) ASSERT_TRUE(f.wait_report(label, "kinds")) << label;
  auto expect = [&](const std::string& label, const char* app, const char* viewer, const char* overlay) {
    Json k = *f.report(label, "kinds");
    EXPECT_EQ(k["t_app"], app) << label;
    EXPECT_EQ(k["t_viewer"], viewer) << label;
    EXPECT_EQ(k["t_overlay"], overlay) << label;
    // Argument extraction comes before the kind check: the missing key is named from every window.
    EXPECT_EQ(k["need_missing"], "命令 t_need 缺少参数 ch") << label;
    EXPECT_EQ(k["need_typed"], "命令 t_need 的参数 ch 类型错误：应为字符串") << label;
    // With both arguments valid, only the kind check is left: ok in viewer windows, the refusal
    // text elsewhere.
    EXPECT_EQ(k["need_both"], std::string(viewer)) << label;
  };
  expect("main", "ok", "禁止访问", "禁止访问");
  expect("viewer-", "禁止访问", "ok", "禁止访问");
  expect("viewer-abc", "禁止访问", "ok", "禁止访问");
  expect("overlay", "禁止访问", "禁止访问", "ok");
  expect("Main", "禁止访问", "禁止访问", "禁止访问");
  expect("overlay1", "禁止访问", "禁止访问", "禁止访问");
}

// FNV-1a over the bytes, computed the same way on both sides.
std::uint32_t fnv1a(std::string_view bytes) {
  std::uint32_t h = 2166136261u;
  // uint32_t arithmetic wraps modulo 2^32, matching the page's Math.imul followed by >>> 0.
  for (unsigned char c : bytes) h = (h ^ c) * 16777619u;
  return h;
}

TEST_F(ShellIpcTest, RawBodyOfFourMebibytesArrivesIntactWithItsHeader) {
  // The unnamed raw_body argument hands the request body over as bytes; t_raw is async and limited
  // to viewer windows.
  f.table().add({"t_raw", WindowKind::viewer, CommandMode::async, {{"", ArgForm::raw_body}}, [](const CommandCall& c) {
                   // A JSON body reaches the command without bytes: the command refuses it itself.
                   if (!c.raw) return CommandResult::fail("需要二进制请求体");
                   // Size, hash and the molvex-ch header show that the 4 MiB body arrived whole
                   // and byte for byte and that headers travel with a binary body; a missing
                   // header gives an empty string.
                   return CommandResult::value_of(Json{{"size", c.raw->size()}, {"hash", fnv1a(*c.raw)},
                                                       {"ch", c.header("molvex-ch").value_or("")}});
                 }});
  // The page fills the buffer from a fixed-seed generator, taking the top byte of each step, so a
  // hash mismatch would show lost, changed or reordered bytes.
  f.script_page("/t/raw.html", std::string(kHelpers) + R"JS(
(async () => {
  const bytes = new Uint8Array(4 * 1024 * 1024);
  let x = 12345;
  for (let i = 0; i < bytes.length; i++) { x = (x * 1103515245 + 12345) >>> 0; bytes[i] = x >>> 24; }
  let h = 2166136261;
  for (let i = 0; i < bytes.length; i++) { h = Math.imul(h ^ bytes[i], 16777619) >>> 0; }
  const r = await settle(shell.invoke('t_raw', bytes, {headers: {'molvex-ch': 'file'}}));
  report('raw', {answer: r, hash: h});
  report('raw_json', await settle(shell.invoke('t_raw', {a: 1})));
})();
)JS");
  open("viewer-raw", "t/raw.html", "viewer");
  // raw_json is sent after raw.
  ASSERT_TRUE(f.wait_report("viewer-raw", "raw_json"));
  Json r = *f.report("viewer-raw", "raw");
  ASSERT_TRUE(r["answer"]["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["answer"]["v"]["size"], 4 * 1024 * 1024);
  EXPECT_EQ(r["answer"]["v"]["hash"], r["hash"]);
  EXPECT_EQ(r["answer"]["v"]["ch"], "file");
  // An object argument reaches t_raw without raw bytes, and the command refuses it.
  EXPECT_EQ((*f.report("viewer-raw", "raw_json"))["ok"], false);
}

TEST_F(ShellIpcTest, AsynchronousCommandsRunConcurrently) {
  // Each call waits until both are inside their bodies: only concurrent runs finish in time.
  auto inside = std::make_shared<std::atomic<int>>(0);
  // Each call counts itself in and polls for up to 10 s until two are inside. Run one after the
  // other, the first would time out and fail with alone while the second found the count already
  // at 2, giving fail then met; only concurrent runs give met twice.
  f.table().add({"t_meet", std::nullopt, CommandMode::async, {}, [inside](const CommandCall&) {
                   ++*inside;
                   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                   while (inside->load() < 2 && std::chrono::steady_clock::now() < deadline) {
                     std::this_thread::sleep_for(std::chrono::milliseconds(1));
                   }
                   return inside->load() >= 2 ? CommandResult::value_of("met") : CommandResult::fail("alone");
                 }});
  f.script_page("/t/meet.html", std::string(kHelpers) + R"JS(
(async () => {
  const both = await Promise.all([settle(shell.invoke('t_meet', {})), settle(shell.invoke('t_meet', {}))]);
  report('meet', both);
})();
)JS");
  open("main", "t/meet.html");
  ASSERT_TRUE(f.wait_report("main", "meet"));
  EXPECT_EQ(*f.report("main", "meet"), Json::parse(R"([{"ok":true,"v":"met"},{"ok":true,"v":"met"}])"));
}

TEST_F(ShellIpcTest, EventsReachOnlyTheirTargetWindow) {
  f.script_page("/t/ev.html", std::string(kHelpers) + R"JS(
(async () => {
  await shell.listen('ping', (e) => report('ping', e));
  await shell.currentWindow().listen('pong', (e) => report('pong', e));
  const un = await shell.listen('gone', () => report('gone', true));
  un(); un();
  // A listener is ready at once, not after a round trip to the shell.
  let live = false;
  shell.listen('soon', () => {}).then(() => { live = true; });
  for (let i = 0; i < 4; i++) await Promise.resolve();
  report('live', live);
  report('ready', shell.currentWindow().label);
})();
)JS");
  // Two windows run the same page so that an event sent to one can be shown not to reach the
  // other.
  open("viewer-a", "t/ev.html", "viewer");
  open("viewer-b", "t/ev.html", "viewer");
  ASSERT_TRUE(f.wait_report("viewer-a", "ready"));
  ASSERT_TRUE(f.wait_report("viewer-b", "ready"));
  // gone's listener was removed twice before this emit and the script still went on to report
  // ready, so the second removal did not throw, and no gone report may appear.
  f.shell().emit("viewer-a", "gone", Json(1));
  // The payload carries markup and U+2028, which must come through unchanged as data.
  f.shell().emit("viewer-a", "ping", Json{{"n", 1}, {"t", "<b>中</b>\u2028"}});
  f.shell().emit("viewer-b", "pong", Json(nullptr));
  f.shell().emit("viewer-a", "pong", Json(true));
  // The pongs were emitted last, so the waits are on them.
  ASSERT_TRUE(f.wait_report("viewer-a", "pong"));
  ASSERT_TRUE(f.wait_report("viewer-b", "pong"));
  EXPECT_EQ(*f.report("viewer-a", "ping"), Json::parse(R"({"event":"ping","payload":{"n":1,"t":"<b>中</b>\u2028"}})"));
  EXPECT_EQ(*f.report("viewer-a", "pong"), Json::parse(R"({"event":"pong","payload":true})"));
  EXPECT_EQ(*f.report("viewer-b", "pong"), Json::parse(R"({"event":"pong","payload":null})"));
  // ping went only to viewer-a.
  EXPECT_FALSE(f.report("viewer-b", "ping"));
  EXPECT_FALSE(f.report("viewer-a", "gone"));
  // live is true only if listen's promise settled within four microtask turns, without waiting for
  // a reply from the shell.
  EXPECT_EQ(*f.report("viewer-a", "live"), Json(true));
}

TEST_F(ShellIpcTest, BootObjectIsFrozenAndInlineScriptsAreBlocked) {
  f.script_page("/t/boot.html", std::string(kHelpers) + R"JS(
(async () => {
  const b = window.__MOLVEX_BOOT__;
  const before = JSON.stringify(b);
  try { b.kind = 'app'; } catch (e) {}
  let redefined = true, deleted = true, shellReplaced = true;
  try { Object.defineProperty(window, '__MOLVEX_BOOT__', {value: {}}); } catch (e) { redefined = false; }
  try { deleted = delete window.__MOLVEX_BOOT__; } catch (e) { deleted = false; }
  try { window.__molvexShell = {}; shellReplaced = window.__molvexShell.invoke === undefined; } catch (e) { shellReplaced = false; }
  report('boot', {before, after: JSON.stringify(window.__MOLVEX_BOOT__), redefined, deleted, shellReplaced,
                  keys: Object.keys(b), secure: window.isSecureContext, inline: window.__inlineRan === true});
})();
)JS", "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'; connect-src 'self'\">"
      "<script>window.__inlineRan = true;</script>");
  // Opened as a viewer, so the boot object says viewer even after the script tried to set kind to
  // app.
  open("viewer-boot", "t/boot.html", "viewer");
  ASSERT_TRUE(f.wait_report("viewer-boot", "boot"));
  Json b = *f.report("viewer-boot", "boot");
  // Exactly three keys in this order; appName is the name the fixture passes in ShellConfig.
  EXPECT_EQ(b["before"], R"({"kind":"viewer","platform":"linux","appName":"Molvex远程 Corvin"})");
  EXPECT_EQ(b["after"], b["before"]);
  EXPECT_EQ(b["redefined"], false);
  EXPECT_EQ(b["deleted"], false);
  // Assigning a new __molvexShell left invoke in place, whether or not the assignment threw.
  EXPECT_EQ(b["shellReplaced"], false);
  EXPECT_EQ(b["keys"], Json::parse(R"(["kind","platform","appName"])"));
  EXPECT_EQ(b["secure"], true);
  // The head's CSP allows only same-origin scripts, so the inline script never set __inlineRan,
  // while the test script from its own .js file ran.
  EXPECT_EQ(b["inline"], false);
}

// GET requests to the IPC path, from an image or from fetch, must not run a command: the image
// errors, fetch gets 405, and t_mark's counter stays at zero.
TEST_F(ShellIpcTest, OnlyPostsFromOurPagesReachCommands) {
  auto fired = std::make_shared<std::atomic<int>>(0);
  f.table().add({"t_mark", std::nullopt, CommandMode::sync, {}, [fired](const CommandCall&) {
                   ++*fired;
                   return CommandResult::null();
                 }});
  f.script_page("/t/get.html", std::string(kHelpers) + R"JS(
(async () => {
  const img = new Image();
  const loaded = new Promise((res) => { img.onload = () => res('load'); img.onerror = () => res('error'); });
  img.src = 'molvex://localhost/__ipc/t_mark';
  const r = await fetch('molvex://localhost/__ipc/t_mark');
  report('get', {img: await loaded, status: r.status});
})();
)JS");
  open("main", "t/get.html");
  ASSERT_TRUE(f.wait_report("main", "get"));
  EXPECT_EQ(*f.report("main", "get"), Json::parse(R"({"img":"error","status":405})"));
  EXPECT_EQ(fired->load(), 0);
}

TEST_F(ShellIpcTest, NavigationAndNewWindowsAreRefusedAndLogged) {
  // sessionStorage survives the reload, so the first run sets step, tries a new window and three
  // navigations and then reloads, and only the run after the reload reports reloaded.
  f.script_page("/t/nav.html", std::string(kHelpers) + R"JS(
(async () => {
  if (sessionStorage.getItem('step') === null) {
    sessionStorage.setItem('step', '1');
    const w = window.open('molvex://localhost/t/nav.html');
    report('opened', w === null);
    location.href = 'https://example.invalid/x?y#z';
    setTimeout(() => { location.href = 'about:blank'; }, 200);
    setTimeout(() => { location.href = 'data:text/html,hi'; }, 400);
    setTimeout(() => { location.reload(); }, 700);
  } else {
    report('reloaded', location.href);
  }
})();
)JS");
  open("main", "t/nav.html");
  ASSERT_TRUE(f.wait_report("main", "reloaded"));
  // window.open returned null, so no second window was made.
  EXPECT_EQ(*f.report("main", "opened"), true);
  // The reload kept the page at its own address.
  EXPECT_EQ(*f.report("main", "reloaded"), "molvex://localhost/t/nav.html");
  const std::string log = log_text();
  EXPECT_NE(log.find("WARN [main] 已阻止打开新窗口 molvex://localhost\n"), std::string::npos) << log;
  EXPECT_NE(log.find("WARN [main] 已阻止页面导航到 https://example.invalid\n"), std::string::npos) << log;
  EXPECT_NE(log.find("WARN [main] 已阻止页面导航到 about://\n"), std::string::npos) << log;
  EXPECT_NE(log.find("WARN [main] 已阻止页面导航到 data://\n"), std::string::npos) << log;
  // Reloading our own page is not logged as a blocked navigation.
  EXPECT_EQ(log.find("已阻止页面导航到 molvex"), std::string::npos) << log;
}

}  // namespace
}  // namespace molvex_test
