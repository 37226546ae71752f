#include "app/host_manager.hpp"

#include <fstream>
#include <system_error>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/identity.hpp"
#include "app/windows/overlay_mgr.hpp"
#include "core/base/layout_controls.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "host/downloads_folder.hpp"
#include "platform/injector/event_poster.hpp"
#include "app/platform_helpers.hpp"

namespace molvex_app {
namespace {

constexpr std::string_view kLogHost = "molvex::ui";

std::optional<std::filesystem::path> home_dir(const molvex_core::EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

// XDG_DOWNLOAD_DIR from user-dirs.dirs: "$HOME/..." or an absolute path, in double quotes.
std::optional<std::filesystem::path> xdg_download_dir(const molvex_core::EnvLookup& env, const std::filesystem::path& home) {
  std::filesystem::path config = home / ".config";
  if (auto c = env("XDG_CONFIG_HOME"); c && !c->empty() && c->front() == '/') config = *c;
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
    if (!line.starts_with(kKey)) continue;
    std::string value = line.substr(kKey.size());
    if (auto end = value.rfind('"'); end != std::string::npos) value.resize(end);
    else return std::nullopt;
    if (value.starts_with("$HOME/")) return home / value.substr(6);
    if (value == "$HOME") return std::nullopt;  // the home folder itself is no downloads folder
    if (value.starts_with('/')) return std::filesystem::path(value);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

void HostManager::start(const Core& core, HostSessionConfig config, HostCallbacks callbacks) {
  const std::string conn_id = config.conn_id;
  std::unique_ptr<HostInboxEnd> inbox = starter_(core->executor, std::move(config), std::move(callbacks));
  std::unique_ptr<HostInboxEnd> replaced;
  {
    std::lock_guard lock(mutex_);
    auto& slot = inboxes_[conn_id];
    replaced = std::move(slot);
    slot = std::move(inbox);
  }
  // `replaced` closes the earlier session's inbox here, outside the lock.
}

bool HostManager::deliver(const std::string& conn_id, Json message) {
  std::lock_guard lock(mutex_);
  auto it = inboxes_.find(conn_id);
  if (it == inboxes_.end() || !it->second) return false;
  it->second->send(std::move(message));
  return true;
}

void HostManager::stop(const std::string& conn_id) {
  std::unique_ptr<HostInboxEnd> dropped;
  {
    std::lock_guard lock(mutex_);
    auto it = inboxes_.find(conn_id);
    if (it == inboxes_.end()) return;
    dropped = std::move(it->second);
    inboxes_.erase(it);
  }
}

std::size_t HostManager::size() const {
  std::lock_guard lock(mutex_);
  return inboxes_.size();
}

HostCallbacks make_host_callbacks(const Core& core, ClipboardOps clipboard, std::filesystem::path downloads_dir) {
  HostCallbacks cb;
  // A weak reference would let a session outlive the core silently; the core lives for the run.
  cb.send_signal = [core](const std::string& conn_id, Json message) {
    molvex_core::host_send_signal(core, conn_id, message);
  };
  cb.on_connected = [core](const std::string& conn_id) { molvex_core::host_on_connected(core, conn_id); };
  cb.on_end = [core](const std::string& conn_id, const std::string& reason) {
    molvex_core::host_on_end(core, conn_id, reason);
  };
  cb.clipboard_get = [read = clipboard.read] { return read ? read() : std::string(); };
  cb.clipboard_set = [write = clipboard.write](const std::string& text) {
    if (write) (void)write(text);
  };
  cb.downloads_dir = [dir = std::move(downloads_dir)] { return dir; };
  return cb;
}

std::filesystem::path host_downloads_dir(const molvex_core::EnvLookup& env, const std::filesystem::path& data_dir) {
  if (auto home = home_dir(env)) {
    if (auto xdg = xdg_download_dir(env, *home)) return *xdg;
    return *home / "Downloads";
  }
  std::filesystem::path dir = data_dir / "Downloads";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

void clean_up_after_last_run(const molvex_core::EnvLookup& env, const std::filesystem::path& data_dir) {
  if (std::size_t n = molvex_platform::injector::release_input_left_held(data_dir)) {
    molvex_core::log::info(kLogHost, "[host] 抬起上次仍按住的键和按钮 {} 个", n);
  }
  if (std::size_t n = molvex_host::remove_download_leftovers(host_downloads_dir(env, data_dir))) {
    molvex_core::log::info(kLogHost, "[host] 删除上次未完成的文件 {} 个", n);
  }
}

namespace {
// The name came from the peer: clipped to `units` UTF-16 units and stripped of layout controls.
std::string shown(const std::string& text, std::size_t units) {
  std::string clean = molvex_core::strip_layout_controls(text);
  if (molvex_core::utf16_length(clean) <= units) return clean;
  return molvex_core::clip_utf16(clean, units - 1) + "…";
}
}  // namespace

FileSavedNotice file_saved_notice(const std::filesystem::path& saved) {
  const std::string name = saved.filename().string();
  const std::filesystem::path folder = saved.parent_path();
  FileSavedNotice notice;
  notice.toast = fmt::format("已收到文件「{}」，保存在 {}", shown(name, 60), shown(folder.string(), 100));
  // The bar keeps 80 units: the folder's own name is enough there.
  notice.overlay = fmt::format("已收到「{}」，在 {}", shown(name, 40), shown(folder.filename().string(), 24));
  return notice;
}

FileSavedNotice file_no_space_notice(const std::filesystem::path& wanted) {
  const std::string name = wanted.filename().string();
  FileSavedNotice notice;
  notice.toast = fmt::format("磁盘空间不足，收到的文件「{}」未能保存到 {}", shown(name, 60), shown(wanted.parent_path().string(), 100));
  notice.overlay = fmt::format("磁盘空间不足，未能保存「{}」", shown(name, 40));
  return notice;
}

namespace {
// In the main window and on the bar, where the session's user looks.
void announce(const AppHandle& app, const FileSavedNotice& notice, const char* type) {
  Json toast = Json::object();
  toast["text"] = notice.toast;
  toast["type"] = type;
  app->shell->emit("main", "app:toast", toast);
  if (auto overlay = app_state<OverlayMgr>(app)) overlay_show_notice(overlay, notice.overlay, 6000);
}
}  // namespace

void host_start(const AppHandle& app, const molvex_core::ui::HostStart& event) {
  auto manager = app_state<HostManager>(app);
  if (!manager) return;
  HostSessionConfig config = molvex_core::host_session_config_from(event);
  config.input_log_dir = app->data_dir;
  ClipboardOps clipboard{[] { return clipboard_read_text(); },
                         [](const std::string& text) { return clipboard_write_text(text); }};
  HostCallbacks callbacks =
      make_host_callbacks(app->core, std::move(clipboard), host_downloads_dir(molvex_core::process_env(), app->data_dir));
  callbacks.on_file_saved = [app](const std::string&, const std::filesystem::path& saved) {
    announce(app, file_saved_notice(saved), "info");
  };
  callbacks.on_file_no_space = [app](const std::string&, const std::filesystem::path& wanted) {
    announce(app, file_no_space_notice(wanted), "error");
  };
  molvex_core::log::info(kLogHost, "[host] 启动会话 {}", event.conn_id);
  manager->start(app->core, std::move(config), std::move(callbacks));
}

}  // namespace molvex_app
