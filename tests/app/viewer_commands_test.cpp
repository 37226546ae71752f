/*
 * Exercises the viewer and native IPC commands through the program's command table. A
 * RecordingShell logs each window request as one line of text, and a core runs on a one-thread
 * runtime. call turns a command name, arguments and a window label into an IpcRequest, and
 * dispatch waits up to ten seconds for the answer. The tests pin the order of checks (argument
 * form, then size, then window kind, then session), the toasts and dialogs that commands produce,
 * and that a slow update check leaves the runtime free.
 */
#include "app/windows/viewer_commands.hpp"

#include <future>
#include <mutex>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "app/command_table.hpp"
#include "app/windows/update_manager.hpp"
#include "core/runtime.hpp"
#include "core/session_records.hpp"

namespace molvex_app {
namespace {

// Records what the commands ask of the windows.
class RecordingShell final : public WindowShell {
 public:
  // create_window logs and reports success. has_window is always false and is_full_screen always
  // true. show_dialog never calls its callback, so no test answers a dialog.
  std::optional<std::string> create_window(const WindowSpec& spec) override { return log("create " + spec.label); }
  bool has_window(const std::string&) override { return false; }
  void emit(const std::string& label, const std::string& event, const Json& payload) override {
    log("emit " + label + " " + event + " " + payload.dump());
  }
  void window_op(const std::string& label, WindowOp op) override { log("op " + label + " " + std::to_string(int(op))); }
  void set_title(const std::string& label, const std::string& title) override { log("title " + label + " " + title); }
  void set_full_screen(const std::string& label, bool on) override { log("fs " + label + " " + (on ? "1" : "0")); }
  bool is_full_screen(const std::string&) override { return true; }
  void show_dialog(DialogSpec spec, std::function<void(bool)>) override {
    log("dialog " + spec.title + " | " + spec.yes_text + " | " + spec.no_text + " | " + spec.parent_label.value_or(""));
  }
  // Tasks run inline, so every shell call is logged before the command's answer is delivered.
  void run_on_main(std::function<void()> task) override { task(); }
  void app_show() override {}
  void exit(int) override {}

  // Swaps the log out, so each check sees only the calls made since the previous take.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  std::optional<std::string> log(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
    return std::nullopt;
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The conn id after "viewer-" is the one add_session uses, so this label resolves to that session.
constexpr const char* kLabel = "viewer-0b7f3c1e-2a4d-4e5f-8a9b-0c1d2e3f4a5b";

class ViewerCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    molvex_core::CoreOptions options;
    options.data_dir = dir_;
    app_ = std::make_shared<App>();
    app_->core = molvex_core::core_start(runtime_.executor(), std::move(options));
    app_->executor = runtime_.executor();
    app_->data_dir = dir_;
    app_->shell = shell_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Clears the list first, so a loop calling this each time keeps exactly one record.
  void add_session(const std::string& peer_name) {
    molvex_core::CoreLock lock(app_->core);
    auto s = molvex_core::new_outgoing_session("0b7f3c1e-2a4d-4e5f-8a9b-0c1d2e3f4a5b", "835948575");
    s.peer_name = peer_name;
    s.state = molvex_core::OutgoingState::active;
    lock->outgoing.clear();
    lock->outgoing.push_back(std::move(s));
  }

  IpcAnswer call(const std::string& cmd, const Json& args = Json::object(), const std::string& label = kLabel) {
    IpcRequest request;
    request.label = label;
    request.command = cmd;
    request.body = args.dump();
    return dispatch(std::move(request));
  }

  IpcAnswer dispatch(IpcRequest request) {
    // The promise is shared into the callback, so the answer can be delivered from the runtime
    // thread after this frame has started waiting.
    auto done = std::make_shared<std::promise<IpcAnswer>>();
    auto future = done->get_future();
    // invoke_dispatch returning false means the command table did not take the request.
    EXPECT_TRUE(invoke_dispatch(program_commands(), app_, request, [done](IpcAnswer a) { done->set_value(std::move(a)); }));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  }

  molvex_core::Runtime runtime_{1};
  std::filesystem::path dir_ = std::filesystem::temp_directory_path() / ("molvex-vc-" + std::to_string(::getpid()));
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
  AppHandle app_;
};

TEST_F(ViewerCommandsTest, EveryCommandRefusesOtherWindowKinds) {
  for (const char* cmd : {"viewer_get_session", "session_subscribe", "session_send_signal", "viewer_submit_code",
                          "viewer_set_title", "viewer_set_full_screen", "viewer_is_full_screen", "viewer_close",
                          "viewer_ended", "viewer_remember", "viewer_set_capture_keys", "viewer_local_network_prompt",
                          "clip_read", "clip_write"}) {
    // None of these labels has the exact "viewer-" prefix. The bare "viewer" and the capitalised
    // "Viewer-x" are refused just like the main and overlay windows.
    for (const char* label : {"main", "overlay", "viewer", "Viewer-x"}) {
      IpcAnswer a = call(cmd, Json{{"v", "x"}}, label);
      EXPECT_EQ(a.status, 403) << cmd << " " << label;
      EXPECT_EQ(a.body, "\"禁止访问\"") << cmd;
    }
  }
  // A refused command must not have touched any window.
  EXPECT_TRUE(shell_->take().empty());
}

TEST_F(ViewerCommandsTest, SessionObjectAndItsAbsence) {
  // Before any session exists the command answers with its missing-session text.
  EXPECT_EQ(call("viewer_get_session").body, "\"会话不存在\"");
  add_session("书房");
  IpcAnswer a = call("viewer_get_session");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"connId":"0b7f3c1e-2a4d-4e5f-8a9b-0c1d2e3f4a5b","peerId":"835948575","peerName":"书房",)"
                    R"("peerPlatform":"","iceServers":[],"defaultQuality":"balanced"})");
}

// Without a session the core closes nothing; the window still closes (the "session-missing" card).
TEST_F(ViewerCommandsTest, CloseWithoutASessionClosesTheCallingWindow) {
  EXPECT_EQ(call("viewer_close", Json{{"v", "ended"}}).status, 200);
  // The shell logs the op as its integer value. Even without a session, the calling window is
  // closed directly.
  EXPECT_EQ(shell_->take(), std::vector<std::string>{std::string("op ") + kLabel + " 4"});
}

TEST_F(ViewerCommandsTest, CloseToastsByReason) {
  struct Case {
    Json reason;
    const char* toast;  // null: no toast, main window untouched
  };
  const std::string long_reason(65, 'x');
  const std::vector<Case> cases = {
      {"user", "已断开与设备 835 948 575（书房）的远程控制"},
      {Json(long_reason), "已断开与设备 835 948 575（书房）的远程控制"},
      {Json(5), "已断开与设备 835 948 575（书房）的远程控制"},
      {"user-cancel", "已取消连接设备 835 948 575（书房）"},
      {"host-disconnected", "设备 835 948 575（书房）已结束远程控制"},
      {"network-lost", "与设备 835 948 575（书房）的远程控制已断开"},
      {"ended", nullptr},
  };
  for (const auto& c : cases) {
    add_session("书房");
    EXPECT_EQ(call("viewer_close", Json{{"v", c.reason}}).status, 200);
    auto calls = shell_->take();  // the window itself closes through the core's CloseWindow event
    if (!c.toast) {
      EXPECT_TRUE(calls.empty()) << c.reason;
      continue;
    }
    ASSERT_EQ(calls.size(), 2u) << c.reason;
    // The main window is created first, so the app:toast event has somewhere to go.
    EXPECT_EQ(calls.front(), "create main") << c.reason;
    const Json toast{{"text", c.toast}, {"type", "info"}};
    EXPECT_EQ(calls.back(), "emit main app:toast " + toast.dump()) << c.reason;
  }
  // The name is joined to the text with no separator.
  EXPECT_EQ(viewer_close_toast("peer-closed", "设备 123 456 789"), "设备 123 456 789已结束远程控制");
  EXPECT_EQ(reason_or_closed(Json(std::string(64, 'y'))), std::string(64, 'y'));
}

TEST_F(ViewerCommandsTest, WindowSettersCheckTheirValues) {
  // A 201-character title, a non-string title and a non-boolean full-screen value are all dropped
  // before reaching the shell.
  call("viewer_set_title", Json{{"v", std::string(201, 'a')}});
  call("viewer_set_title", Json{{"v", 7}});
  call("viewer_set_full_screen", Json{{"v", "yes"}});
  EXPECT_TRUE(shell_->take().empty());
  call("viewer_set_title", Json{{"v", "正在连接 - 书房"}});
  call("viewer_set_full_screen", Json{{"v", true}});
  EXPECT_EQ(shell_->take(), (std::vector<std::string>{std::string("title ") + kLabel + " 正在连接 - 书房",
                                                      std::string("fs ") + kLabel + " 1"}));
  // The answer is passed through from the shell, which always says true.
  EXPECT_EQ(call("viewer_is_full_screen").body, "true");
}

TEST_F(ViewerCommandsTest, OneLocalNetworkPromptPerRun) {
  const std::string long_message(1001, 'm');
  // A 1001-character message and a value that is not an object both fail the argument check, and
  // no dialog is shown.
  EXPECT_EQ(call("viewer_local_network_prompt", Json{{"v", {{"title", "t"}, {"message", long_message}}}}).body, "\"参数错误\"");
  EXPECT_EQ(call("viewer_local_network_prompt", Json{{"v", "t"}}).body, "\"参数错误\"");
  EXPECT_TRUE(shell_->take().empty());
  EXPECT_EQ(call("viewer_local_network_prompt", Json{{"v", {{"title", "局域网"}, {"message", "m"}}}}).status, 200);
  // The dialog is parented to the calling viewer window.
  const std::vector<std::string> dialog{std::string("dialog 局域网 | 打开系统设置 | 稍后 | ") + kLabel};
  EXPECT_EQ(shell_->take(), dialog);
  // A second prompt, even from another viewer, is answered 200 but shows nothing.
  EXPECT_EQ(call("viewer_local_network_prompt", Json{{"v", {{"title", "again"}, {"message", "m"}}}}, "viewer-other").status, 200);
  EXPECT_TRUE(shell_->take().empty());
}

TEST_F(ViewerCommandsTest, ClipboardWriteRefusesNonText) {
  EXPECT_EQ(call("clip_write", Json{{"v", 5}}).body, "\"参数错误\"");
  EXPECT_EQ(call("clip_write", Json::object()).body, "\"参数错误\"");
}

// The eight native commands through the dispatcher, without a native session: argument forms are
// refused before any window check, the text size before the window, then the window kind, then the
// missing session. (The bodies with a session are covered against a fake session in the viewer's
// own tests.)
TEST_F(ViewerCommandsTest, NativeCommandArgumentsAndCallerChecks) {
  // Larger than the command's text limit, so the size refusal can be told apart from the window
  // check.
  const std::string big(300000, 'a');
  const std::string arg_error = "argument error";  // the dispatcher's own text, which names the key
  struct Case {
    const char* cmd;
    Json args;
    const char* label;
    std::string answer;  // an exact JSON body, or arg_error
    const char* key = "";
  };
  const std::vector<Case> cases = {
      {"native_dc_send", Json::object(), "main", arg_error, "ch"},
      {"native_dc_send", Json{{"ch", "ctrl"}}, "main", arg_error, "text"},
      {"native_dc_send", Json{{"ch", 5}, {"text", "x"}}, kLabel, arg_error, "ch"},
      {"native_dc_send", Json{{"ch", "ctrl"}, {"text", Json::array()}}, kLabel, arg_error, "text"},
      {"native_dc_send", Json{{"ch", "ctrl"}, {"text", big}}, "main", "\"消息过大\""},
      {"native_dc_send", Json{{"ch", "ctrl"}, {"text", "hi"}}, "main", "\"禁止访问\""},
      {"native_dc_send", Json{{"ch", "ctrl"}, {"text", "hi"}}, kLabel, "\"原生会话不存在\""},
      {"native_dc_buffered", Json::object(), "overlay", arg_error, "ch"},
      {"native_dc_buffered", Json{{"ch", "nope"}}, "overlay", "\"禁止访问\""},
      {"native_dc_buffered", Json{{"ch", "nope"}}, kLabel, "\"原生会话不存在\""},
      {"native_layout", Json::object(), "main", arg_error, "v"},
      {"native_layout", Json{{"v", nullptr}}, "main", "\"禁止访问\""},
      {"native_layout", Json{{"v", nullptr}}, kLabel, "\"原生会话不存在\""},
      {"native_lat", Json{{"on", "yes"}}, kLabel, arg_error, "on"},
      {"native_lat", Json{{"probe", 5}}, kLabel, arg_error, "probe"},
      {"native_lat", Json{{"probe", Json::array({0.1, "0.1", 0.2, 0.2})}}, kLabel, arg_error, "probe"},
      {"native_lat", Json{{"probe", Json::array({1e300, 0, 0, 0})}}, kLabel, "\"布局参数无效\""},
      {"native_lat", Json{{"on", nullptr}, {"probe", nullptr}}, kLabel, "\"原生会话不存在\""},
      {"native_lat", Json{{"on", true}}, "main", "\"禁止访问\""},
      {"native_attach", Json::object(), "overlay", "\"禁止访问\""},
      {"native_attach", Json::object(), kLabel, "\"原生会话不存在\""},
      {"native_stats", Json::object(), "viewer", "\"禁止访问\""},
      {"native_stats", Json::object(), kLabel, "\"原生会话不存在\""},
      {"native_close", Json::object(), "main", "\"禁止访问\""},
      {"native_close", Json::object(), kLabel, "null"},
  };
  for (const Case& c : cases) {
    IpcAnswer a = call(c.cmd, c.args, c.label);
    const std::string what = std::string(c.cmd) + " " + c.args.dump().substr(0, 60) + " from " + c.label;
    // An argument failure is a 400 whose body names the offending key after a space. It must not
    // be the window refusal, which proves the arguments are checked first.
    if (c.answer == arg_error) {
      EXPECT_EQ(a.status, 400) << what;
      EXPECT_NE(a.body.find(std::string(" ") + c.key), std::string::npos) << what << ": " << a.body;
      EXPECT_EQ(a.body.find("禁止访问"), std::string::npos) << what;
    } else {
      EXPECT_EQ(a.body, c.answer) << what;
      // Only native_close answers null with 200; every refusal here is a 400, the window-kind one
      // included.
      EXPECT_EQ(a.status, c.answer == "null" ? 200 : 400) << what;
    }
  }

  // The raw command: raw bytes or a JSON payload, both reach the body, which checks the window
  // first and refuses a JSON payload only from a viewer with a session.
  struct RawCase {
    bool json;
    const char* label;
    const char* answer;
  };
  const RawCase raw_cases[] = {
      {false, "main", "\"禁止访问\""},
      {false, kLabel, "\"原生会话不存在\""},
      {true, "main", "\"禁止访问\""},
      {true, kLabel, "\"原生会话不存在\""},
  };
  for (const RawCase& c : raw_cases) {
    IpcRequest raw;
    raw.command = "native_dc_send_bin";
    raw.json = c.json;
    // A JSON request carries an empty object, and a raw one carries 16 bytes; both name the
    // channel in the molvex-ch header.
    raw.body = c.json ? "{}" : std::string(16, '\x01');
    raw.headers["molvex-ch"] = "file";
    raw.label = c.label;
    IpcAnswer a = dispatch(raw);
    EXPECT_EQ(a.body, c.answer) << c.json << " " << c.label;
    EXPECT_EQ(a.status, 400) << c.json << " " << c.label;
  }
  // None of these commands reached the shell.
  EXPECT_TRUE(shell_->take().empty());
}

// An update check that waits on the network (a server that accepts and never answers) must not
// hold the runtime, which carries the sessions and the event pump: the check's own fetch runs there
// too, so on a one-thread runtime it used to wait out its whole deadline.
TEST_F(ViewerCommandsTest, ASlowUpdateCheckLeavesTheRuntimeFree) {
  // A separate two-thread runtime serves as the app's waits executor, so the check can block there
  // instead of on runtime_.
  molvex_core::Runtime waits(2);
  app_->waits = waits.executor();
  app_->states.manage(std::make_shared<UpdateMgr>());
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address is zeroed, so bind takes an ephemeral loopback port. getsockname then reads the
  // port back for the URL.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/latest.json";
  ::setenv("MOLVEX_UPDATE_URL", url.c_str(), 1);

  IpcRequest request;
  request.label = "main";
  request.command = "app_check_update";
  request.body = "{}";
  auto answered = std::make_shared<std::promise<IpcAnswer>>();
  auto answer = answered->get_future();
  ASSERT_TRUE(invoke_dispatch(program_commands(), app_, request, [answered](IpcAnswer a) { answered->set_value(std::move(a)); }));
  // The check's connection arrives (bounded: on a held runtime it never does).
  pollfd ready{listener, POLLIN, 0};
  // Waits at most ten seconds for the check to connect. If it never connects, accepted is -1 and
  // the expectation below fails.
  int accepted = ::poll(&ready, 1, 10000) == 1 ? ::accept(listener, nullptr, nullptr) : -1;
  EXPECT_GE(accepted, 0);

  // A session's event meanwhile.
  auto ran = std::make_shared<std::promise<void>>();
  auto event = ran->get_future();
  // Runs only if runtime_'s single thread is not held by the pending check.
  boost::asio::post(runtime_.executor(), [ran] { ran->set_value(); });
  EXPECT_EQ(event.wait_for(std::chrono::seconds(5)), std::future_status::ready);

  if (accepted >= 0) ::close(accepted);  // the check fails now instead of at its deadline
  ::close(listener);
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ::unsetenv("MOLVEX_UPDATE_URL");
}

}  // namespace
}  // namespace molvex_app
