#pragma once
// Page commands: a table of named bodies with their window kind, argument forms and mode, filled
// by each subsystem from its own file:
//
//   namespace { const bool kRegistered = molvex_app::register_commands({
//       {"viewer_set_title", WindowKind::viewer, CommandMode::sync, {{"v"}}, viewer_set_title},
//   }); }
//
// A body receives the call (caller's label, named arguments or the raw body and its headers, the
// application handle) and returns a JSON value or an error text. Files that register commands must
// be linked as objects (app/ and app/windows/ are), or their registrars would be dropped.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.hpp"
#include "app/window_kind.hpp"

namespace molvex_app {

enum class CommandMode { sync, async };

// How the dispatcher reads one argument before the body runs.
enum class ArgForm {
  optional_value,        // absent when missing or null; the body checks the type itself
  required_value,        // the key must exist (null passes)
  required_text,         // must be a JSON string
  optional_bool,         // absent/null, else must be a boolean
  optional_number_list,  // absent/null, else an array of numbers
  raw_body,              // the request's bytes and headers, unparsed
};

struct ArgSpec {
  std::string key;
  ArgForm form = ArgForm::optional_value;
};

struct CommandCall {
  AppHandle app;
  std::string command;
  std::string label;                           // the caller's window label, from the shell's registry
  Json args = Json::object();                  // named arguments (JSON commands)
  std::optional<std::string> raw;              // the body bytes (raw commands); none when JSON came instead
  std::map<std::string, std::string> headers;  // lower-case names

  // The argument under `key`, or null when it is missing or JSON null.
  const Json* arg(std::string_view key) const;
  std::optional<std::string> header(std::string_view name) const;
};

struct CommandResult {
  bool ok = true;
  Json value;         // when ok
  std::string error;  // otherwise

  static CommandResult value_of(Json value) { return {true, std::move(value), {}}; }
  static CommandResult null() { return {true, Json(nullptr), {}}; }
  static CommandResult fail(std::string text) { return {false, Json(), std::move(text)}; }
};

using CommandBody = std::function<CommandResult(const CommandCall&)>;

struct CommandSpec {
  std::string name;
  std::optional<WindowKind> kind;  // checked before the body; none: the body checks (or "any")
  CommandMode mode = CommandMode::sync;
  std::vector<ArgSpec> args;
  CommandBody body;
};

class CommandTable {
 public:
  // False (and logged) for a second command of the same name or one without a body.
  bool add(CommandSpec spec);
  const CommandSpec* find(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }

 private:
  std::map<std::string, CommandSpec, std::less<>> commands_;
};

// The program's table, filled by the registrars before main runs.
CommandTable& program_commands();
bool register_commands(std::vector<CommandSpec> specs);

using molvex_platform::webview::IpcAnswer;
using molvex_platform::webview::IpcRequest;
using molvex_platform::webview::IpcResponder;

IpcAnswer ipc_ok(const Json& value);
IpcAnswer ipc_error(int status, std::string_view text);

// Runs a call against the table: false (the responder untouched) when the name is not in it.
// Synchronous bodies answer before this returns; asynchronous ones run on the app's executor and
// answer from there (the responder must be callable from any thread).
bool invoke_dispatch(const CommandTable& table, const AppHandle& app, IpcRequest request, IpcResponder respond);

// invoke_dispatch over the program's table; an unknown name is answered 404 naming the command.
void handle_page_call(const AppHandle& app, IpcRequest request, IpcResponder respond);

}  // namespace molvex_app
