/*
 * Implements the viewer window's page commands and registers them in the command table for
 * WindowKind::viewer. Each handler takes the CommandCall's label as the window's identity and
 * checks the size of page-supplied text in UTF-16 units before using it. Session work is handed to
 * core functions with the label and the raw argument. The handlers here drive the shell for
 * titles, full screen, closing, dialogs and toasts. Invalid arguments to the window commands are
 * ignored silently, while the prompt and clipboard commands report failure.
 */
#include "app/windows/viewer_commands.hpp"

#include <atomic>

#include "app/app_setup.hpp"
#include "app/command_table.hpp"
#include "app/identity.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/core.hpp"
#include "core/sessions.hpp"
#include "core/shell_commands.hpp"
#include "platform/webview/desktop.hpp"

namespace molvex_app {
namespace {

namespace log = molvex_core::log;
using molvex_core::utf16_length;

// Limit for viewer_close's reason. A longer string becomes "closed".
constexpr std::size_t kMaxReasonUnits = 64;
constexpr std::size_t kMaxTitleUnits = 200;
constexpr std::size_t kMaxPromptUnits = 1000;
constexpr std::size_t kMaxClipUnits = 4194304;

// The static null gives a reference that stays valid when the argument is missing, so core
// functions always receive a Json.
const Json& arg_or_null(const CommandCall& call, std::string_view key) {
  static const Json kNull;
  const Json* v = call.arg(key);
  return v ? *v : kNull;
}

// Length is counted in UTF-16 units, as the page measures strings, not in bytes. A null pointer or
// a non-string fails.
bool short_text(const Json* v, std::size_t max_units) {
  return v && v->is_string() && utf16_length(v->get_ref<const std::string&>()) <= max_units;
}

CommandResult get_session(const CommandCall& call) {
  molvex_core::CoreLock lock(call.app->core);
  molvex_core::CoreState& state = *lock;
  // The session is found through the calling window's label, so a page can only read its own
  // session.
  auto i = molvex_core::outgoing_index_by_window(state.outgoing, call.label);
  if (!i) return CommandResult::fail("会话不存在");
  const auto& s = state.outgoing[*i];
  Json out = Json::object();
  out["connId"] = s.conn_id;
  out["peerId"] = s.peer_id;
  out["peerName"] = s.peer_name;
  out["peerPlatform"] = s.peer_platform;
  // An unset ice_servers callback yields an empty array instead of a missing field.
  out["iceServers"] = state.signal_link.ice_servers ? state.signal_link.ice_servers() : Json::array();
  out["defaultQuality"] = state.store.config.default_quality;
  return CommandResult::value_of(std::move(out));
}

CommandResult set_title(const CommandCall& call) {
  const Json* v = call.arg("v");
  // A missing, non-string or over-long title is ignored and still returns null.
  if (short_text(v, kMaxTitleUnits)) call.app->shell->set_title(call.label, v->get<std::string>());
  return CommandResult::null();
}

CommandResult set_full_screen(const CommandCall& call) {
  const Json* v = call.arg("v");
  if (v && v->is_boolean()) call.app->shell->set_full_screen(call.label, v->get<bool>());
  return CommandResult::null();
}

CommandResult viewer_close(const CommandCall& call) {
  // Falls back to "closed" when the argument is missing, not a string or longer than 64 units.
  const std::string reason = reason_or_closed(arg_or_null(call, "v"));
  auto name = molvex_core::cmd_viewer_close(call.app->core, call.label, Json(reason));
  if (!name) {
    // A window without a session (the page's "session-missing" card) still closes when asked:
    // the core has nothing to end, so the window is closed here.
    call.app->shell->window_op(call.label, WindowOp::close_request);
    return CommandResult::null();
  }
  auto toast = viewer_close_toast(reason, *name);
  // No toast means the reason was "ended". The window is left to the core, and the main window is
  // not raised.
  if (!toast) return CommandResult::null();
  log::info(kLogCommands, "[viewer] 查看窗口已关闭，回到主界面：{}", *toast);
  show_main_window(call.app);
  Json payload = Json::object();
  payload["text"] = *toast;
  payload["type"] = "info";
  call.app->shell->emit("main", "app:toast", payload);
  return CommandResult::null();
}

CommandResult set_capture_keys(const CommandCall& call) {
  // Checks the level first, so dump() runs only when debug logging is on. The command does nothing
  // else.
  if (log::enabled(log::Level::debug, kLogCommands)) {
    log::debug(kLogCommands, "[viewer] setCaptureKeys({}) {}", arg_or_null(call, "v").dump(),
               "快捷键转发尚未实现（Corvin 版 M1）");
  }
  return CommandResult::null();
}

// Process-wide, so the prompt is shown at most once across all viewer windows.
std::atomic<bool> g_prompt_shown{false};

CommandResult local_network_prompt(const CommandCall& call) {
  auto args = local_network_prompt_args(call.arg("v"));
  if (!args) return CommandResult::fail("参数错误");
  // Arguments are validated before the flag is set, so a malformed call does not use up the single
  // prompt.
  if (g_prompt_shown.exchange(true)) return CommandResult::null();
  log::info(kLogCommands, "[viewer] 同一局域网却走了中转：提示检查本地网络权限");
  DialogSpec spec;
  spec.title = args->first;
  spec.message = args->second;
  spec.kind = DialogKind::info;
  spec.yes_text = "打开系统设置";
  spec.no_text = "稍后";
  spec.parent_label = call.label;
  call.app->shell->show_dialog(std::move(spec), [](bool yes) {
    if (!yes) return;
    // This desktop has no local-network privacy pane; the answer is only recorded.
    log::info(kLogCommands, "[viewer] 打开系统设置 › 本地网络");
  });
  return CommandResult::null();
}

CommandResult clip_read(const CommandCall&) {
  std::string text = molvex_platform::webview::clipboard_read_text();
  // Text over the limit is returned as an empty string rather than as a failure.
  if (utf16_length(text) > kMaxClipUnits) text.clear();
  return CommandResult::value_of(Json(std::move(text)));
}

CommandResult clip_write(const CommandCall& call) {
  const Json* v = call.arg("v");
  // An invalid argument fails, but a failed write is only logged and still returns null.
  if (!short_text(v, kMaxClipUnits)) return CommandResult::fail("参数错误");
  std::string error;
  if (!molvex_platform::webview::clipboard_write_text(v->get<std::string>(), &error)) {
    log::warn(kLogCommands, "[viewer] 写入剪贴板失败：{}", error);
  }
  return CommandResult::null();
}

// Passes a null Json to fn when "v" is missing, so the core decides how to handle an absent
// argument.
CommandResult core_call(const CommandCall& call, void (*fn)(const molvex_core::Core&, std::string_view, const Json&)) {
  fn(call.app->core, call.label, arg_or_null(call, "v"));
  return CommandResult::null();
}

const bool kViewerCommandsRegistered = register_commands({
    {"viewer_get_session", WindowKind::viewer, CommandMode::sync, {}, get_session},
    {"session_subscribe", WindowKind::viewer, CommandMode::sync, {},
     [](const CommandCall& call) {
       molvex_core::page_subscribe(call.app->core, call.label);
       return CommandResult::null();
     }},
    {"session_send_signal", WindowKind::viewer, CommandMode::sync, {{"v"}},
     [](const CommandCall& call) { return core_call(call, molvex_core::session_send_signal); }},
    {"viewer_submit_code", WindowKind::viewer, CommandMode::sync, {{"v"}, {"remember"}},
     [](const CommandCall& call) {
       molvex_core::viewer_submit_code(call.app->core, call.label, arg_or_null(call, "v"), arg_or_null(call, "remember"));
       return CommandResult::null();
     }},
    {"viewer_set_title", WindowKind::viewer, CommandMode::sync, {{"v"}}, set_title},
    {"viewer_set_full_screen", WindowKind::viewer, CommandMode::sync, {{"v"}}, set_full_screen},
    {"viewer_is_full_screen", WindowKind::viewer, CommandMode::sync, {},
     [](const CommandCall& call) { return CommandResult::value_of(Json(call.app->shell->is_full_screen(call.label))); }},
    {"viewer_close", WindowKind::viewer, CommandMode::sync, {{"v"}}, viewer_close},
    {"viewer_ended", WindowKind::viewer, CommandMode::sync, {{"v"}},
     [](const CommandCall& call) {
       molvex_core::cmd_viewer_ended(call.app->core, call.label, Json(reason_or_closed(arg_or_null(call, "v"))));
       return CommandResult::null();
     }},
    {"viewer_remember", WindowKind::viewer, CommandMode::sync, {{"v"}},
     [](const CommandCall& call) { return core_call(call, molvex_core::viewer_remember); }},
    {"viewer_set_capture_keys", WindowKind::viewer, CommandMode::sync, {{"v"}}, set_capture_keys},
    {"viewer_local_network_prompt", WindowKind::viewer, CommandMode::sync, {{"v"}}, local_network_prompt},
    {"clip_read", WindowKind::viewer, CommandMode::async, {}, clip_read},
    {"clip_write", WindowKind::viewer, CommandMode::async, {{"v"}}, clip_write},
});

}  // namespace

std::string reason_or_closed(const Json& v) {
  // For example, a 64-unit string is kept, while a 65-unit string or the number 5 gives "closed".
  if (v.is_string() && utf16_length(v.get_ref<const std::string&>()) <= kMaxReasonUnits) {
    return v.get<std::string>();
  }
  return "closed";
}

std::optional<std::string> viewer_close_toast(std::string_view reason, std::string_view name) {
  const std::string n(name);
  // "ended" has no toast, so viewer_close neither raises the main window nor emits.
  if (reason == "ended") return std::nullopt;
  if (reason == "user" || reason == "closed") return "已断开与" + n + "的远程控制";
  if (reason == "user-cancel") return "已取消连接" + n;
  if (reason == "peer-closed" || reason == "host-closed" || reason == "host-disconnected") return n + "已结束远程控制";
  // Any reason not listed, including the page's own free text, gets the generic message.
  return "与" + n + "的远程控制已断开";
}

std::optional<std::pair<std::string, std::string>> local_network_prompt_args(const Json* v) {
  if (!v || !v->is_object()) return std::nullopt;
  const Json* title = molvex_core::json_member(*v, "title");
  const Json* message = molvex_core::json_member(*v, "message");
  // Both fields must be present strings within the limit. One bad field rejects the whole
  // argument.
  if (!short_text(title, kMaxPromptUnits) || !short_text(message, kMaxPromptUnits)) return std::nullopt;
  return std::make_pair(title->get<std::string>(), message->get<std::string>());
}

}  // namespace molvex_app
