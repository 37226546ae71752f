/*
 * Implements the main window's device-list commands over the core's stored device records and
 * registers them for the app window. Each edit validates its ID argument first. It then changes
 * the store under the core lock and saves the config only when a record was found or removed;
 * unknown IDs still succeed with null. The listing first asks the server for presence and waits
 * briefly for the reply.
 */
#include "app/windows/device_commands.hpp"

#include <algorithm>

#include "app/identity.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/config_store.hpp"
#include "core/sessions.hpp"
#include "core/settings_ops.hpp"

namespace molvex_app::main_window {
namespace {

using molvex_core::CoreLock;
using molvex_core::kArgError;

// Remarks over 200 UTF-16 units are refused outright; shorter ones are trimmed of JavaScript
// whitespace and then clipped to kDeviceTextUnits.
constexpr std::size_t kMaxRemarkInputUnits = 200;

// A nine-digit ID, else none (the command answers "参数错误").
std::optional<std::string> device_id_arg(const Json* id) {
  // A missing argument, a non-string and a string that is_device_id rejects all give none.
  if (!id || !id->is_string() || !molvex_core::is_device_id(id->get_ref<const std::string&>())) return std::nullopt;
  return id->get<std::string>();
}

CommandResult arg_error() { return CommandResult::fail(kArgError); }

}  // namespace

CommandResult app_get_devices(const molvex_core::Core& core, std::chrono::milliseconds wait) {
  // The core notifies every waiter when a presence reply has been applied. The ticket is taken
  // before the query goes out, so a reply that is applied before the wait starts still ends it.
  const auto ticket = core->devices_changed.ticket();
  bool sent = false;
  {
    CoreLock lock(core);
    sent = molvex_core::session_send_presence(*lock);
  }
  // The wait's outcome is ignored: after a timeout the list still comes back, with whatever
  // presence is known. When the query could not be sent, there is no wait at all.
  if (sent) (void)core->devices_changed.wait_since(ticket, wait);
  Json list = Json::array();
  CoreLock lock(core);
  const bool connected = lock->signal_link.is_connected && lock->signal_link.is_connected();
  for (const auto& d : lock->store.config.devices) {
    Json record = molvex_core::device_to_json(d);
    auto known = lock->presence.find(d.id);
    // Online is null when the signal link is down or the server has not reported the device;
    // otherwise it is the presence map's value for that device.
    record["online"] = connected && known != lock->presence.end() ? Json(known->second) : Json(nullptr);
    list.push_back(std::move(record));
  }
  return CommandResult::value_of(std::move(list));
}

CommandResult app_set_device_favorite(const molvex_core::Core& core, const Json* id, const Json* v) {
  auto device_id = device_id_arg(id);
  if (!device_id || !v || !v->is_boolean()) return arg_error();
  CoreLock lock(core);
  // An unknown ID changes nothing and still returns null; the save's result is discarded, so the
  // in-memory change stands even when writing fails.
  if (auto* d = molvex_core::store_find_device(lock->store, *device_id)) {
    d->favorite = v->get<bool>();
    (void)molvex_core::store_save_config(lock->store);
  }
  return CommandResult::null();
}

CommandResult app_set_device_remark(const molvex_core::Core& core, const Json* id, const Json* v) {
  auto device_id = device_id_arg(id);
  if (!device_id || !v || !v->is_string() ||
      molvex_core::utf16_length(v->get_ref<const std::string&>()) > kMaxRemarkInputUnits) {
    return arg_error();
  }
  std::string remark = molvex_core::clip_utf16(molvex_core::trim_js_whitespace(v->get_ref<const std::string&>()),
                                                molvex_core::kDeviceTextUnits);
  CoreLock lock(core);
  if (auto* d = molvex_core::store_find_device(lock->store, *device_id)) {
    d->remark = std::move(remark);
    (void)molvex_core::store_save_config(lock->store);
  }
  return CommandResult::null();
}

CommandResult app_remove_device(const molvex_core::Core& core, const Json* id) {
  auto device_id = device_id_arg(id);
  if (!device_id) return arg_error();
  CoreLock lock(core);
  auto& devices = lock->store.config.devices;
  // Every record with the ID is removed, and the config is saved only when at least one was.
  const auto removed = std::erase_if(devices, [&](const molvex_core::Device& d) { return d.id == *device_id; });
  if (removed > 0) (void)molvex_core::store_save_config(lock->store);
  return CommandResult::null();
}

CommandResult app_clear_device_password(const molvex_core::Core& core, const Json* id) {
  auto device_id = device_id_arg(id);
  if (!device_id) return arg_error();
  bool cleared = false;
  {
    CoreLock lock(core);
    cleared = molvex_core::store_clear_device_password(lock->store, *device_id);
  }
  // Logged after the lock is released; the result tells the page whether a password was actually
  // cleared.
  if (cleared) molvex_core::log::info("molvex_core::app", "[app] 已清除保存的设备密码");
  return CommandResult::value_of(cleared);
}

namespace {

// Runs at static initialisation; app_get_devices is async because it may block for the presence
// wait, while the edits are sync.
const bool kDeviceCommandsRegistered = register_commands({
    {"app_get_devices", WindowKind::app, CommandMode::async, {},
     [](const CommandCall& c) { return app_get_devices(c.app->core); }},
    {"app_set_device_favorite", WindowKind::app, CommandMode::sync, {{"id"}, {"v"}},
     [](const CommandCall& c) { return app_set_device_favorite(c.app->core, c.arg("id"), c.arg("v")); }},
    {"app_set_device_remark", WindowKind::app, CommandMode::sync, {{"id"}, {"v"}},
     [](const CommandCall& c) { return app_set_device_remark(c.app->core, c.arg("id"), c.arg("v")); }},
    {"app_remove_device", WindowKind::app, CommandMode::sync, {{"id"}},
     [](const CommandCall& c) { return app_remove_device(c.app->core, c.arg("id")); }},
    {"app_clear_device_password", WindowKind::app, CommandMode::sync, {{"id"}},
     [](const CommandCall& c) { return app_clear_device_password(c.app->core, c.arg("id")); }},
});

}  // namespace
}  // namespace molvex_app::main_window
