/*
 * Implements the main window's general commands and registers them for the app window: settings,
 * verification mode, remote access, codes and passwords, connecting, clipboard, external links,
 * permission checks and quitting. Most commands lock the core only for their change, then call
 * request_state_publish after releasing it so the page sees the new state. Platform access goes
 * through DisplayProbe and DesktopOps values, so the command bodies can be given other
 * implementations.
 */
#include "app/windows/main_commands.hpp"

#include <algorithm>
#include <array>

#include "app/app_quit.hpp"
#include "app/identity.hpp"
#include "core/app_state.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/config_store.hpp"
#include "core/keyring_unlock.hpp"
#include "core/settings_ops.hpp"
#include "core/shell_commands.hpp"
#include "platform/display/display.hpp"
#include "platform/injector/event_poster.hpp"
#include "platform/webview/desktop.hpp"

namespace molvex_app::main_window {
namespace {

using molvex_core::CoreLock;
using molvex_core::CoreState;
using molvex_core::kArgError;

constexpr std::size_t kMaxNameInputUnits = 200;
constexpr std::size_t kMaxServerUrlUnits = 512;
// Texts to copy that are longer than this many UTF-16 units are refused.
constexpr std::size_t kMaxCopyUnits = 4194304;
constexpr std::size_t kMaxLinkUnits = 2048;
constexpr std::string_view kEmptyName = "设备名不能为空";
constexpr std::string_view kBadServerUrl = "服务器地址需以 ws:// 或 wss:// 开头";

CommandResult fail(std::string_view text) { return CommandResult::fail(std::string(text)); }

// Decodes to code points and counts a character as whitespace when either the Unicode or the
// JavaScript definition includes it.
bool has_whitespace(std::string_view text) {
  for (char32_t c : molvex_core::to_code_points(text)) {
    if (molvex_core::is_unicode_whitespace(c) || molvex_core::is_js_whitespace(c)) return true;
  }
  return false;
}

bool has_control(std::string_view text) {
  for (char32_t c : molvex_core::to_code_points(text)) {
    // C0 controls 0x00 to 0x1f, DEL at 0x7f, and the C1 controls up to 0x9f.
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return true;
  }
  return false;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    // Only ASCII A to Z change; every byte of a multi-byte UTF-8 sequence is 0x80 or above and
    // passes through.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The checks of one settings key. A failure ends the whole command and nothing is stored.
using KeyError = std::optional<std::string_view>;

KeyError read_bool(const Json& v, std::string_view key, bool& out) {
  const Json* value = molvex_core::json_member(v, key);
  // An absent key leaves `out` as it was; a present key of the wrong type fails the whole command.
  if (!value) return std::nullopt;
  if (!value->is_boolean()) return kArgError;
  out = value->get<bool>();
  return std::nullopt;
}

KeyError read_device_name(const Json& v, std::string& out) {
  const Json* value = molvex_core::json_member(v, "deviceName");
  if (!value) return std::nullopt;
  if (!value->is_string() || molvex_core::utf16_length(value->get_ref<const std::string&>()) > kMaxNameInputUnits) {
    return kArgError;
  }
  std::string name = molvex_core::clip_utf16(molvex_core::trim_js_whitespace(value->get_ref<const std::string&>()),
                                              molvex_core::kDeviceTextUnits);
  // Checked after trimming: a name of only spaces becomes empty and fails with the empty-name
  // message rather than the argument error.
  if (name.empty()) return kEmptyName;
  out = std::move(name);
  return std::nullopt;
}

KeyError read_server_url(const Json& v, std::string& out) {
  const Json* value = molvex_core::json_member(v, "serverUrl");
  if (!value) return std::nullopt;
  if (!value->is_string() || molvex_core::utf16_length(value->get_ref<const std::string&>()) > kMaxServerUrlUnits) {
    return kArgError;
  }
  std::string url = molvex_core::trim_js_whitespace(value->get_ref<const std::string&>());
  auto parts = molvex_core::url_host(url);
  if (!parts || parts->second.empty() || (parts->first != "ws" && parts->first != "wss") || has_whitespace(url)) {
    return kBadServerUrl;
  }
  out = std::move(url);
  return std::nullopt;
}

KeyError read_quality(const Json& v, std::string& out) {
  const Json* value = molvex_core::json_member(v, "defaultQuality");
  if (!value) return std::nullopt;
  if (!value->is_string()) return kArgError;
  const auto& q = value->get_ref<const std::string&>();
  // Only the three listed values are accepted, compared exactly.
  if (q != "smooth" && q != "balanced" && q != "hd") return kArgError;
  out = q;
  return std::nullopt;
}

// Steps 3 and 4 of "app_set_settings": every key in its fixed order over a copy of the settings.
KeyError apply_settings(const Json& v, molvex_core::Config& next) {
  // Each reader writes into `next` as it passes; when a later key fails, the caller drops `next`,
  // so the earlier keys are not stored either. The order decides which error is reported when
  // several keys are bad.
  if (auto e = read_device_name(v, next.device_name)) return e;
  if (auto e = read_bool(v, "refreshAfterSession", next.refresh_after_session)) return e;
  if (auto e = read_bool(v, "requireConfirm", next.require_confirm)) return e;
  if (auto e = read_server_url(v, next.server_url)) return e;
  if (auto e = read_bool(v, "launchAtLogin", next.launch_at_login)) return e;
  if (auto e = read_quality(v, next.default_quality)) return e;
  if (auto e = read_bool(v, "updateAutoCheck", next.update_auto_check)) return e;
  return std::nullopt;
}

const Json& or_null(const Json* v) {
  // A missing argument becomes a reference to a static null value, so the core's command functions
  // get a Json to check and report on instead of a null pointer.
  static const Json kNull;
  return v ? *v : kNull;
}

}  // namespace

// Each probe call makes its own display provider or event poster through the platform layer.
DisplayProbe x11_display_probe() {
  return {
      [] { return molvex_platform::display::make_x11_display_provider()->snapshot(1).capture_access; },
      [] { return molvex_platform::injector::open_event_poster()->process_trusted(); },
  };
}

DesktopOps real_desktop_ops() {
  return {
      [](const std::string& uri) { return molvex_platform::webview::open_with_system(uri); },
      [](const std::string& text, std::string* error) { return molvex_platform::webview::clipboard_write_text(text, error); },
  };
}

CommandResult app_get_state(const Core& core) {
  return CommandResult::value_of(molvex_core::state_snapshot_and_flush(core));
}

CommandResult app_set_settings(const Core& core, const Json* v) {
  // Read before the lock: a connection that comes up meanwhile learns the name from its registration.
  std::function<bool()> is_connected;
  std::function<bool(const Json&)> send;
  {
    // The link's callbacks are copied under the plain mutex so they can be called after it is
    // released.
    std::lock_guard guard(core->mutex);
    is_connected = core->state.signal_link.is_connected;
    send = core->state.signal_link.send;
  }
  const bool connected = is_connected && is_connected();

  std::optional<std::string> rename;
  bool reconnect = false;
  std::optional<bool> launch;
  {
    CoreLock lock(core);
    CoreState& state = *lock;
    // A missing or non-object argument fails before anything changes.
    if (!v || !v->is_object()) return fail(kArgError);
    molvex_core::Config next = state.store.config;
    // On any key error the store keeps its old config, since `next` is only a copy.
    if (auto error = apply_settings(*v, next)) return fail(*error);
    const std::string old_name = state.store.config.device_name;
    const std::string old_url = state.store.config.server_url;
    state.store.config = std::move(next);
    (void)molvex_core::store_save_config(state.store);
    const auto& c = state.store.config;
    // A rename is sent only when deviceName was given, differs from the old name, and the link was
    // connected before the lock was taken. A reconnect happens only when serverUrl changed and no
    // server override is active.
    if (molvex_core::json_member(*v, "deviceName") && c.device_name != old_name && connected) rename = c.device_name;
    reconnect = molvex_core::json_member(*v, "serverUrl") && c.server_url != old_url && !state.server_override;
    if (const Json* l = molvex_core::json_member(*v, "launchAtLogin")) launch = l->get<bool>();
  }
  // Both messages go out after the core lock is released; a rename is skipped when the link
  // offered no send function.
  if (rename && send) (void)send(Json{{"type", "rename"}, {"name", *rename}});
  if (reconnect && core->signal_cmd_tx) (void)core->signal_cmd_tx->push(molvex_core::SignalCommand::reconnect);
  if (launch) {
    // Logins start programs through the desktop's autostart folder; this build keeps the flag only.
    molvex_core::log::info(kLogCommands, "[main] 开机启动设置为 {}：{}", *launch ? "true" : "false",
                           std::string("开机启动") + "尚未实现（Corvin 版 M1）");
  }
  // Published on every successful path, even when nothing changed.
  molvex_core::request_state_publish(core);
  return CommandResult::null();
}

CommandResult app_set_verify_mode(const Core& core, const Json* v) {
  molvex_core::CmdError error;
  {
    CoreLock lock(core);
    error = molvex_core::app_set_verify_mode(*lock, or_null(v));
  }
  // The core validates the value; the state is published only when the core accepted it.
  if (error) return fail(*error);
  molvex_core::request_state_publish(core);
  return CommandResult::null();
}

CommandResult app_set_allow_remote(const Core& core, const Json* v) {
  molvex_core::CmdError error;
  {
    CoreLock lock(core);
    error = molvex_core::app_set_allow_remote(*lock, or_null(v));
  }
  if (error) return fail(*error);
  molvex_core::request_state_publish(core);
  return CommandResult::null();
}

CommandResult app_refresh_temp_code(const Core& core) {
  molvex_core::CmdError error;
  {
    CoreLock lock(core);
    error = molvex_core::refresh_temp_code_cmd(*lock);
  }
  // Published before the error is checked, so the page gets the current state even when refreshing
  // fails.
  molvex_core::request_state_publish(core);
  if (error) return fail(*error);
  return CommandResult::null();
}

CommandResult app_set_fixed_password(const Core& core, const Json* v) {
  // May wait for the keyring's prompt: an asynchronous command.
  Json answer = molvex_core::app_set_fixed_password(core, or_null(v));
  // Published whatever the answer, and the answer is passed to the page unchanged.
  molvex_core::request_state_publish(core);
  return CommandResult::value_of(std::move(answer));
}

CommandResult app_unlock_keyring(const Core& core) {
  Json answer = molvex_core::cmd_unlock_keyring(core);
  molvex_core::request_state_publish(core);
  return CommandResult::value_of(std::move(answer));
}

CommandResult app_connect(const Core& core, const Json* v) {
  return CommandResult::value_of(molvex_core::cmd_app_connect(core, or_null(v)));
}

// The core's result is discarded: the page always gets null.
CommandResult app_retry_server(const Core& core) {
  (void)molvex_core::cmd_app_retry_server(core);
  return CommandResult::null();
}

CommandResult app_copy_text(const Json* v, const DesktopOps& desktop) {
  if (!v || !v->is_string() || molvex_core::utf16_length(v->get_ref<const std::string&>()) > kMaxCopyUnits) {
    return fail(kArgError);
  }
  std::string error;
  // A clipboard failure is only logged; the command still returns null.
  if (!desktop.write_clipboard(v->get_ref<const std::string&>(), &error)) {
    molvex_core::log::warn(kLogCommands, "[main] 写入剪贴板失败 {}", error);
  }
  return CommandResult::null();
}

std::optional<std::string> external_link_refusal(const std::string& text) {
  const std::string lowered = ascii_lower(molvex_core::trim_unicode_whitespace(text));
  if (lowered.starts_with("https://") && !has_whitespace(text) && !has_control(text)) return std::nullopt;
  return lowered.find("://") != std::string::npos ? "只允许打开 https 链接" : "链接无效";
}

CommandResult app_open_external(const Json* v, const DesktopOps& desktop) {
  if (!v || !v->is_string() || molvex_core::utf16_length(v->get_ref<const std::string&>()) > kMaxLinkUnits) {
    return fail(kArgError);
  }
  const auto& url = v->get_ref<const std::string&>();
  // The original text, not the lowered copy, is what gets opened; a failure to open is only
  // logged.
  if (auto refusal = external_link_refusal(url)) return fail(*refusal);
  if (auto error = desktop.open_uri(url)) molvex_core::log::warn(kLogCommands, "[main] 打开链接失败 {}", *error);
  return CommandResult::null();
}

CommandResult app_check_permissions(const DisplayProbe& probe) {
  Json answer = Json::object();
  // Screen access is reported as the string "granted" or "denied", and input injection as a
  // boolean.
  answer["screen"] = probe.screen_capture() ? "granted" : "denied";
  answer["accessibility"] = probe.input_injection();
  return CommandResult::value_of(std::move(answer));
}

CommandResult app_open_permission_settings(const Json* v) {
  static constexpr std::array<std::string_view, 3> kKinds = {"screen", "accessibility", "localNetwork"};
  if (!v || !v->is_string()) return fail(kArgError);
  const auto& kind = v->get_ref<const std::string&>();
  // Unknown kinds fail; known ones are accepted and only logged.
  if (std::find(kKinds.begin(), kKinds.end(), kind) == kKinds.end()) return fail(kArgError);
  // X11 has no privacy panes: capture and input follow from the display's extensions.
  molvex_core::log::info(kLogPlatform, "[main] 本平台没有系统隐私设置（{}），已忽略", kind);
  return CommandResult::null();
}

namespace {

// Shorthand for a sync command restricted to the app window.
CommandSpec app_command(std::string name, std::vector<ArgSpec> args, CommandBody body) {
  return {std::move(name), WindowKind::app, CommandMode::sync, std::move(args), std::move(body)};
}

// Runs at static initialisation; the two commands spelled out in full are async, and the rest go
// through app_command as sync.
const bool kMainCommandsRegistered = register_commands({
    app_command("app_get_state", {}, [](const CommandCall& c) { return app_get_state(c.app->core); }),
    app_command("app_set_settings", {{"v"}}, [](const CommandCall& c) { return app_set_settings(c.app->core, c.arg("v")); }),
    app_command("app_set_verify_mode", {{"v"}},
                [](const CommandCall& c) { return app_set_verify_mode(c.app->core, c.arg("v")); }),
    app_command("app_set_allow_remote", {{"v"}},
                [](const CommandCall& c) { return app_set_allow_remote(c.app->core, c.arg("v")); }),
    app_command("app_refresh_temp_code", {}, [](const CommandCall& c) { return app_refresh_temp_code(c.app->core); }),
    // Both wait for the answer to the keyring's prompt, when one is shown.
    {"app_set_fixed_password", WindowKind::app, CommandMode::async, {{"v"}},
     [](const CommandCall& c) { return app_set_fixed_password(c.app->core, c.arg("v")); }},
    {"app_unlock_keyring", WindowKind::app, CommandMode::async, {},
     [](const CommandCall& c) { return app_unlock_keyring(c.app->core); }},
    app_command("app_copy_text", {{"v"}}, [](const CommandCall& c) { return app_copy_text(c.arg("v"), real_desktop_ops()); }),
    app_command("app_connect", {{"v"}}, [](const CommandCall& c) { return app_connect(c.app->core, c.arg("v")); }),
    app_command("app_retry_server", {}, [](const CommandCall& c) { return app_retry_server(c.app->core); }),
    app_command("app_check_permissions", {}, [](const CommandCall&) { return app_check_permissions(x11_display_probe()); }),
    app_command("app_open_permission_settings", {{"v"}},
                [](const CommandCall& c) { return app_open_permission_settings(c.arg("v")); }),
    app_command("app_open_external", {{"v"}},
                [](const CommandCall& c) { return app_open_external(c.arg("v"), real_desktop_ops()); }),
    app_command("app_quit", {}, [](const CommandCall& c) {
      // Returns null right after requesting the quit.
      request_app_quit(c.app);
      return CommandResult::null();
    }),
});

}  // namespace
}  // namespace molvex_app::main_window
