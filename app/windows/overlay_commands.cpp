// The overlay page's five commands. None fails after the window-kind check: an argument of the
// wrong type or range is ignored and answered with null.
#include "app/command_table.hpp"
#include "app/windows/overlay_mgr.hpp"
#include "core/base/log.hpp"
#include "core/core.hpp"
#include "core/sessions.hpp"

namespace molvex_app {
namespace {

CommandResult get_sessions(const CommandCall& call) {
  std::vector<Json> list;
  {
    molvex_core::CoreLock lock(call.app->core);
    list = molvex_core::host_sessions_collect(lock->incoming);
  }
  return CommandResult::value_of(Json(list));
}

CommandResult disconnect(const CommandCall& call) {
  if (auto target = overlay_disconnect_target(call.arg("v"))) {
    molvex_core::CoreLock lock(call.app->core);
    molvex_core::session_disconnect_hosts(*lock, *target);
  }
  return CommandResult::null();
}

// Bodies that need the bar's state; without an OverlayMgr there is no bar to act on.
CommandResult with_mgr(const CommandCall& call, void (*body)(const std::shared_ptr<OverlayMgr>&, const Json*)) {
  if (auto mgr = app_state<OverlayMgr>(call.app)) body(mgr, call.arg("v"));
  return CommandResult::null();
}

const bool kOverlayCommandsRegistered = register_commands({
    {"overlay_get_sessions", WindowKind::overlay, CommandMode::sync, {}, get_sessions},
    {"overlay_disconnect", WindowKind::overlay, CommandMode::sync, {{"v"}}, disconnect},
    {"overlay_hide", WindowKind::overlay, CommandMode::sync, {},
     [](const CommandCall& call) {
       return with_mgr(call, [](const std::shared_ptr<OverlayMgr>& mgr, const Json*) { overlay_hide_for_session(mgr); });
     }},
    {"overlay_context_menu", WindowKind::overlay, CommandMode::sync, {{"v"}},
     [](const CommandCall& call) { return with_mgr(call, overlay_context_menu); }},
    {"overlay_width", WindowKind::overlay, CommandMode::sync, {{"v"}},
     [](const CommandCall& call) { return with_mgr(call, overlay_set_width); }},
});

}  // namespace
}  // namespace molvex_app
