/*
 * Checks and runs page commands against a table of named specs. handle_page_call looks the name up
 * in the program's table, which the registrars fill through register_commands. invoke_dispatch
 * then runs run_call inline for sync commands, or posts it to the waiting executor for async ones.
 * run_call validates the arguments, checks the caller's window kind and runs the body. It turns
 * the outcome into a status code and a JSON text.
 */
#include "app/command_table.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "app/identity.hpp"
#include "core/base/json_read.hpp"
#include "core/base/log.hpp"
#include "core/base/panic.hpp"

namespace molvex_app {
namespace {

// Compact JSON; invalid UTF-8 in strings is replaced rather than thrown on.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Steps 1-3 of a call: the arguments in their declared forms. An error text rejects the call.
std::optional<std::string> extract_args(const CommandSpec& spec, const IpcRequest& request, CommandCall& call) {
  // Only the first ArgSpec decides whether the command takes the raw form.
  const bool wants_raw = !spec.args.empty() && spec.args.front().form == ArgForm::raw_body;
  if (wants_raw) {
    // A JSON payload still reaches the body, which checks the window before it refuses the payload.
    if (!request.json) call.raw = request.body;
    call.headers = request.headers;
    return std::nullopt;
  }
  // A command without arguments ignores the body entirely.
  if (spec.args.empty()) return std::nullopt;
  if (!request.json) return fmt::format("命令 {} 的参数 {} 不能从原始字节读取", spec.name, spec.args.front().key);
  // An empty or null body leaves the arguments an empty object, so any required key then fails
  // below.
  if (!request.body.empty()) {
    auto parsed = molvex_core::json_read(request.body);
    if (!parsed) return fmt::format("命令 {} 的参数不是有效的 JSON", spec.name);
    if (parsed->is_object()) call.args = std::move(*parsed);
    else if (!parsed->is_null()) return fmt::format("命令 {} 的参数应为对象", spec.name);
  }
  for (const ArgSpec& a : spec.args) {
    auto it = call.args.find(a.key);
    const bool present = it != call.args.end();
    // Example: {"v": null} passes required_value, since the key exists, but fails required_text as
    // missing; an optional_number_list of [1, "2"] is refused.
    const bool set = present && !it->is_null();
    switch (a.form) {
      case ArgForm::optional_value:
      case ArgForm::raw_body:
        break;
      case ArgForm::required_value:
        if (!present) return fmt::format("命令 {} 缺少参数 {}", spec.name, a.key);
        break;
      case ArgForm::required_text:
        if (!set) return fmt::format("命令 {} 缺少参数 {}", spec.name, a.key);
        if (!it->is_string()) return fmt::format("命令 {} 的参数 {} 类型错误：应为字符串", spec.name, a.key);
        break;
      case ArgForm::optional_bool:
        if (set && !it->is_boolean()) return fmt::format("命令 {} 的参数 {} 类型错误：应为布尔值", spec.name, a.key);
        break;
      case ArgForm::optional_number_list:
        if (set) {
          bool ok = it->is_array();
          if (ok) for (const Json& n : *it) ok = ok && n.is_number();
          if (!ok) return fmt::format("命令 {} 的参数 {} 类型错误：应为数字数组", spec.name, a.key);
        }
        break;
    }
  }
  return std::nullopt;
}

IpcAnswer run_call(const CommandSpec& spec, const AppHandle& app, IpcRequest& request) {
  CommandCall call;
  call.app = app;
  call.command = spec.name;
  call.label = request.label;
  // Statuses: 400 for bad arguments or a body's failure, 403 for the wrong window kind, 500 when
  // the body throws, and 200 with the value otherwise.
  if (auto error = extract_args(spec, request, call)) return ipc_error(400, *error);
  if (spec.kind) {
    if (auto error = require_window_kind(call.label, *spec.kind)) return ipc_error(403, *error);
  }
  CommandResult result;
  try {
    result = spec.body(call);
  } catch (...) {
    molvex_core::report_caught(std::current_exception());
    return ipc_error(500, fmt::format("命令 {} 出错：{}", spec.name, molvex_core::panic_message(std::current_exception())));
  }
  return result.ok ? ipc_ok(result.value) : ipc_error(400, result.error);
}

}  // namespace

// JSON null counts as missing, as in the dispatcher's optional forms.
const Json* CommandCall::arg(std::string_view key) const {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() || it->is_null() ? nullptr : &*it;
}

// Names are matched exactly, so callers give them in lower case.
std::optional<std::string> CommandCall::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

bool CommandTable::add(CommandSpec spec) {
  if (!spec.body || spec.name.empty()) {
    molvex_core::log::error(kLogCommands, "[main] 命令 {} 没有实现，未登记", spec.name);
    return false;
  }
  // The name is copied first because the spec is moved into the map.
  std::string name = spec.name;
  if (!commands_.emplace(name, std::move(spec)).second) {
    molvex_core::log::error(kLogCommands, "[main] 命令 {} 重复登记", name);
    return false;
  }
  return true;
}

// The transparent comparator lets a string_view look up a command without building a string.
const CommandSpec* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

CommandTable& program_commands() {
  static CommandTable table;
  return table;
}

bool register_commands(std::vector<CommandSpec> specs) {
  bool all = true;
  // add is called before the &&, so a failed spec does not stop the rest from being registered.
  for (auto& spec : specs) all = program_commands().add(std::move(spec)) && all;
  return all;
}

IpcAnswer ipc_ok(const Json& value) { return {200, dump(value)}; }
IpcAnswer ipc_error(int status, std::string_view text) { return {status, dump(Json(std::string(text)))}; }

bool invoke_dispatch(const CommandTable& table, const AppHandle& app, IpcRequest request, IpcResponder respond) {
  const CommandSpec* spec = table.find(request.command);
  if (!spec) return false;
  if (spec->mode == CommandMode::sync) {
    respond(run_call(*spec, app, request));
    return true;
  }
  // The command's table entry lives for the whole run; the call moves into the task. An
  // asynchronous command may wait (a file, the keyring, the network): it runs beside the runtime.
  boost::asio::post(waiting_executor(*app), [spec, app, request = std::move(request), respond = std::move(respond)]() mutable {
    respond(run_call(*spec, app, request));
  });
  return true;
}

void handle_page_call(const AppHandle& app, IpcRequest request, IpcResponder respond) {
  const std::string name = request.command;
  // The responder goes in as a copy, so it is still usable for the 404 when the name is not in the
  // table.
  if (!invoke_dispatch(program_commands(), app, std::move(request), respond)) {
    respond(ipc_error(404, fmt::format("未知命令：{}", name)));
  }
}

}  // namespace molvex_app
