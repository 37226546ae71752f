#pragma once
// The update check: the manifest on the update host, read by the core's version and address rules,
// offered to the main window as "app:update". Nothing is downloaded or run: the page's buttons open
// an address with the desktop's opener.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "app/command_table.hpp"
#include "core/core.hpp"
#include "core/update_manifest.hpp"
#include "signal/expected.hpp"

namespace molvex_app {

inline constexpr std::string_view kBuiltinManifestUrl = "https://molvex.app/apps/molvex/latest.json";
inline constexpr std::string_view kProductPage = "https://molvex.app/apps/molvex/";
inline constexpr std::string_view kCurrentVersion = "0.2.3";
inline constexpr std::uint64_t kMaxManifestBytes = 0x40000;
inline constexpr std::chrono::seconds kManifestDeadline{15};
inline constexpr std::chrono::seconds kFirstAutoCheck{15};
inline constexpr std::chrono::seconds kAutoCheckInterval{43200};

// The registered state: the last newer version found (offered or skipped) and the one on offer.
struct UpdateMgr {
  std::mutex mutex;
  std::optional<molvex_core::UpdateInfo> last;
  std::optional<molvex_core::UpdateInfo> pending;
};

enum class UpdateStatus { available, latest, skipped, error };
std::string_view update_status_name(UpdateStatus status);

// What one check reads from the manifest (steps 3 to 9), or the failure text.
using ManifestRead = molvex_signal::Expected<molvex_core::UpdateInfo, std::string>;
ManifestRead read_manifest(std::string_view body, std::string_view current, std::string_view platform_key);

// "linux-x64" on this build: the manifest's download key for this platform and architecture.
std::string update_platform_key();
// $MOLVEX_UPDATE_URL trimmed when set and not blank, else the built-in address.
std::string update_manifest_url(const char* env_value);
// At start: says in the log when $MOLVEX_UPDATE_URL moves the manifest off the built-in address.
void log_manifest_override(const char* env_value);

// The world of a check, replaced in tests.
struct UpdateEnv {
  std::function<std::string()> manifest_url;
  // The manifest's body, "超时" after the deadline, or the GET client's own text.
  std::function<molvex_signal::Expected<std::string, std::string>(const std::string& url)> fetch;
  std::function<void(const Json& payload)> emit_to_main;
  std::function<std::optional<std::string>(const std::string& uri)> open_uri;
  std::string current = std::string(kCurrentVersion);
  std::string platform_key = update_platform_key();
};

// http_get on `executor` with a deadline; the abandoned request finishes on its own.
std::function<molvex_signal::Expected<std::string, std::string>(const std::string&)> deadline_fetch(
    boost::asio::any_io_executor executor, std::chrono::milliseconds deadline);

// One complete check; returns the "app:update" payload (and emits it when it is an offer or manual).
Json check_for_update(const molvex_core::Core& core, UpdateMgr& mgr, const UpdateEnv& env, bool manual);

CommandResult app_get_update(UpdateMgr& mgr);
CommandResult app_skip_update(const molvex_core::Core& core, UpdateMgr& mgr, const Json* v);
CommandResult app_open_update(UpdateMgr& mgr, const UpdateEnv& env, const Json* v);

// The program's environment for the checks of `app`.
UpdateEnv program_update_env(const AppHandle& app);
// Registers UpdateMgr, starts the automatic schedule and hooks the menu's "检查更新…".
void start_update_manager(const AppHandle& app);
// The menu item "检查更新…": one manual check on the runtime, its payload dropped.
void update_manual_check_task(const AppHandle& app);

}  // namespace molvex_app
