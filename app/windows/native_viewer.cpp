// The native viewer plugged into the shell: its hooks (probe, offers, signals, closes, destroyed
// windows, picked and dropped files) and the "native_" page commands. The bodies check the caller
// themselves, because "native_dc_send" refuses an oversized text before it looks at the window.
#include <memory>

#include "app/command_table.hpp"
#include "app/native_viewer_hooks.hpp"
#include "platform/glview/picture_view.hpp"
#include "platform/glview/presenter.hpp"
#include "viewer/session/dropped_files.hpp"
#include "viewer/session/native_commands.hpp"
#include "viewer/session/native_viewer.hpp"

namespace molvex_app {
namespace {

namespace nv = molvex_viewer;
namespace gl = molvex_platform::glview;

// One NativeManager for the whole process, built on first use. The hooks and the commands below
// all reach it, so a session that the prepare or offer hooks created is the one that signal, close
// and the "native_" commands later find by its label.
const std::shared_ptr<nv::NativeManager>& manager() {
  static const auto m = std::make_shared<nv::NativeManager>();
  return m;
}

// Builds the context from the App's core, executor and waits, plus the shared manager. The shell
// callbacks hold only a weak pointer, so a context kept by a session does not keep the App alive.
nv::NativeContext context_for(const AppHandle& app) {
  nv::NativeContext ctx;
  ctx.core = app->core;
  ctx.executor = app->executor;
  ctx.waits = app->waits;
  ctx.manager = manager();
  // The GL picture view attaches itself to the window with this label; the variant holds either
  // the view or an error text.
  ctx.shell.attach_view = [](const std::string& label) -> std::variant<nv::GlViewPtr, std::string> {
    return gl::PictureView::attach_viewer_window(label);
  };
  std::weak_ptr<App> weak = app;
  ctx.shell.emit = [weak](const std::string& label, const std::string& event, const Json& payload) {
    if (auto a = weak.lock()) a->shell->emit(label, event, payload);
  };
  // Once the App is gone, `done` runs at once instead of after an emit, so whatever it finishes
  // still happens.
  ctx.shell.after_emitted = [weak](const std::string& label, std::function<void()> done) {
    if (auto a = weak.lock()) a->shell->after_emitted(label, std::move(done));
    else done();
  };
  return ctx;
}

// The text alternative of the viewer's result becomes a failed command with that text; otherwise
// the Json is moved out as the value.
CommandResult answer(nv::CommandResult r) {
  if (auto* e = std::get_if<std::string>(&r)) return CommandResult::fail(*e);
  return CommandResult::value_of(std::get<Json>(std::move(r)));
}

// Gives none both when "on" is left out and when it is not a boolean (for example 1), so
// native_lat cannot tell those two apart.
std::optional<bool> bool_arg(const CommandCall& call, std::string_view key) {
  const Json* v = call.arg(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// Elements that are not numbers become 0 instead of failing the call: [1, "x", 2.5] gives {1, 0,
// 2.5}. An argument that is not an array gives none.
std::optional<std::vector<float>> floats_arg(const CommandCall& call, std::string_view key) {
  const Json* v = call.arg(key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<float> out;
  for (const Json& n : *v) out.push_back(n.is_number() ? static_cast<float>(n.get<double>()) : 0.f);
  return out;
}

// A missing or non-text argument reads as an empty text, and the viewer function decides what an
// empty channel or text means.
std::string text_arg(const CommandCall& call, std::string_view key) {
  const Json* v = call.arg(key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A text argument that may be left out; none too when it is not a text (the caller tells the two apart).
std::optional<std::string> optional_text(const CommandCall& call, std::string_view key) {
  const Json* v = call.arg(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Runs once while this file's statics are initialized, so the hooks are registered before any
// window can use them; the bool only gives the lambda somewhere to run.
const bool kHooks = [] {
  NativeViewerHooks hooks;
  hooks.probe = [] { return gl::viewer_presenter_unavailable(); };
  hooks.prepare = [](const AppHandle& app, const std::string& label) {
    nv::native_prepare_view(context_for(app), label);
  };
  hooks.open = [](const AppHandle& app, molvex_core::ui::NativeOffer offer) {
    nv::native_on_offer(context_for(app), std::move(offer));
  };
  hooks.signal = [](const std::string& label, Json message) {
    if (auto session = manager()->find_session(label)) session->post_signal(std::move(message));
  };
  hooks.close = [](const std::string& label, std::optional<std::string> conn_id) {
    manager()->close_session(label, conn_id);
  };
  hooks.window_destroyed = [](const std::string& label) { manager()->window_destroyed(label); };
  // Windows that are not viewers get their choice back unchanged. For a viewer, only the files
  // that check_chosen keeps are recorded under the label and returned, and the refusal event is
  // emitted only when the check produced one.
  hooks.files_chosen = [](const AppHandle& app, const std::string& label, const std::vector<std::filesystem::path>& files) {
    if (!nv::is_viewer_label(label)) return files;
    nv::CheckedChoice checked = nv::check_chosen(files);
    manager()->chosen_files().add(label, checked.files);
    if (!checked.event.is_null()) app->shell->emit(label, "viewer:files-refused", checked.event);
    return checked.files;
  };
  // Unlike a choice, a drop on a viewer always emits its event, and nothing is returned to the
  // caller.
  hooks.files_dropped = [](const AppHandle& app, const std::string& label, const std::vector<std::filesystem::path>& files) {
    if (!nv::is_viewer_label(label)) return;
    nv::DroppedFiles dropped = nv::describe_dropped(files);
    manager()->chosen_files().add(label, dropped.files);
    app->shell->emit(label, "viewer:files-dropped", dropped.event);
  };
  register_native_viewer(std::move(hooks));
  return true;
}();

// No window kind is given for any of these entries, so the table checks no kind; each body passes
// call.label and the viewer code decides.
const bool kCommands = register_commands({
    {"native_attach", std::nullopt, CommandMode::sync, {},
     [](const CommandCall& call) { return answer(nv::native_attach(*manager(), call.label)); }},
    {"native_layout", std::nullopt, CommandMode::sync, {{"v", ArgForm::required_value}},
     [](const CommandCall& call) {
       const Json* v = call.arg("v");
       // A missing "v" reaches native_layout as Json null.
       return answer(nv::native_layout(*manager(), call.label, v ? *v : Json(nullptr)));
     }},
    {"native_close", std::nullopt, CommandMode::sync, {},
     [](const CommandCall& call) { return answer(nv::native_close(*manager(), call.label)); }},
    {"native_lat", std::nullopt, CommandMode::sync,
     {{"on", ArgForm::optional_bool}, {"probe", ArgForm::optional_number_list}},
     [](const CommandCall& call) {
       return answer(nv::native_lat(*manager(), call.label, bool_arg(call, "on"), floats_arg(call, "probe")));
     }},
    {"native_stats", std::nullopt, CommandMode::async, {},
     [](const CommandCall& call) { return answer(nv::native_stats(*manager(), call.label)); }},
    {"native_dc_buffered", std::nullopt, CommandMode::async, {{"ch", ArgForm::required_text}},
     [](const CommandCall& call) { return answer(nv::native_dc_buffered(*manager(), call.label, text_arg(call, "ch"))); }},
    {"native_dc_send", std::nullopt, CommandMode::async, {{"ch", ArgForm::required_text}, {"text", ArgForm::required_text}},
     [](const CommandCall& call) {
       return answer(nv::native_dc_send(*manager(), call.label, text_arg(call, "ch"), text_arg(call, "text")));
     }},
    {"native_dc_send_bin", std::nullopt, CommandMode::async, {{"", ArgForm::raw_body}},
     [](const CommandCall& call) {
       // The body stays none when no raw body arrived, which is kept apart from an empty body. The
       // channel comes from the "molvex-ch" header, not from a JSON argument.
       std::optional<std::span<const std::uint8_t>> body;
       if (call.raw) body.emplace(reinterpret_cast<const std::uint8_t*>(call.raw->data()), call.raw->size());
       return answer(nv::native_dc_send_bin(*manager(), call.label, body, call.header("molvex-ch")));
     }},
    {"native_dc_send_file", std::nullopt, CommandMode::async,
     {{"ch", ArgForm::required_text}, {"name", ArgForm::required_text}, {"size", ArgForm::required_value},
      {"offset", ArgForm::required_value}, {"length", ArgForm::required_value}, {"start", ArgForm::optional_value},
      {"end", ArgForm::optional_value}},
     [](const CommandCall& call) {
       nv::FileRange range{text_arg(call, "name"), nv::json_count(call.arg("size")), nv::json_count(call.arg("offset")),
                           nv::json_count(call.arg("length")), optional_text(call, "start"), optional_text(call, "end")};
       // A "start" or "end" that is present but not a text is refused with an error. optional_text
       // gives none both for that case and for a missing argument, so the raw argument is checked
       // again here.
       if ((call.arg("start") && !range.start) || (call.arg("end") && !range.end)) return answer(std::string("文件范围无效"));
       return answer(nv::native_dc_send_file(*manager(), call.label, text_arg(call, "ch"), range));
     }},
});

}  // namespace
}  // namespace molvex_app
