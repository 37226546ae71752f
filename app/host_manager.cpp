/*
 * Runs the host side of remote sessions and the notices they raise. HostManager keeps one inbox
 * per connection id: start replaces any earlier inbox under that id, deliver forwards messages to
 * it, and stop drops it. host_start builds a session's config and callbacks, with the downloads
 * folder resolved from HOME, the XDG user-dirs file or the data folder. Saved or failed files
 * become a toast on the main window and a notice on the overlay. clean_up_after_last_run releases
 * input still held down and removes unfinished downloads left by the previous run.
 */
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
#include "host/files/downloads_folder.hpp"
#include "platform/injector/event_poster.hpp"
#include "app/platform_helpers.hpp"

namespace molvex_app {
namespace {

constexpr std::string_view kLogHost = "molvex::ui";

// HOME wins when it is set and non-empty; otherwise the password database's entry for the current
// user is used, if it names a directory.
std::optional<std::filesystem::path> home_dir(const molvex_core::EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

// XDG_DOWNLOAD_DIR from user-dirs.dirs: "$HOME/..." or an absolute path, in double quotes.
std::optional<std::filesystem::path> xdg_download_dir(const molvex_core::EnvLookup& env, const std::filesystem::path& home) {
  std::filesystem::path config = home / ".config";
  // XDG_CONFIG_HOME is used only when it is absolute; otherwise ~/.config is read.
  if (auto c = env("XDG_CONFIG_HOME"); c && !c->empty() && c->front() == '/') config = *c;
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  // A missing file reads no lines and yields none; only the first XDG_DOWNLOAD_DIR line counts,
  // usable or not.
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
    if (!line.starts_with(kKey)) continue;
    std::string value = line.substr(kKey.size());
    // Example: the line XDG_DOWNLOAD_DIR="$HOME/Downloads" leaves $HOME/Downloads once the closing
    // quote is cut, so the result is home/Downloads; no closing quote, or a relative value, gives
    // none.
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
  // The session is started before the lock is taken, so a slow start does not hold up deliver or
  // stop for other connections.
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
  // The message is handed over while the lock is held, so stop cannot drop the inbox mid-send; an
  // unknown id or an empty slot returns false.
  std::lock_guard lock(mutex_);
  auto it = inboxes_.find(conn_id);
  if (it == inboxes_.end() || !it->second) return false;
  it->second->send(std::move(message));
  return true;
}

void HostManager::stop(const std::string& conn_id) {
  // The inbox is moved out under the lock and destroyed when the function returns, after the lock
  // is released; an unknown id does nothing.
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
  // A missing clipboard operation gives an empty read or an ignored write.
  cb.clipboard_get = [read = clipboard.read] { return read ? read() : std::string(); };
  cb.clipboard_set = [write = clipboard.write](const std::string& text) {
    if (write) (void)write(text);
  };
  // The folder is resolved once per session and returned unchanged on every call.
  cb.downloads_dir = [dir = std::move(downloads_dir)] { return dir; };
  return cb;
}

// Order: the XDG downloads folder, else ~/Downloads; only without any home folder does it fall
// back to Downloads under the data folder, created if needed and restricted to its owner (0700).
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
  // Each cleanup is logged only when it found something.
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
  // Layout controls are removed before measuring; a longer text is clipped to units - 1 and ends
  // with an ellipsis, and the callers here pass 20 or more.
  std::string clean = molvex_core::strip_layout_controls(text);
  if (molvex_core::utf16_length(clean) <= units) return clean;
  return molvex_core::clip_utf16(clean, units - 1) + "…";
}
}  // namespace

FileSavedNotice file_saved_notice(const std::filesystem::path& saved) {
  const std::string name = saved.filename().string();
  const std::filesystem::path folder = saved.parent_path();
  FileSavedNotice notice;
  // The toast allows 60 units for the name and 100 for the whole folder path.
  notice.toast = fmt::format("已收到文件「{}」，保存在 {}", shown(name, 60), shown(folder.string(), 100));
  // The bar keeps 80 units: the folder's own name is enough there.
  notice.overlay = fmt::format("已收到「{}」，在 {}", shown(name, 40), shown(folder.filename().string(), 24));
  return notice;
}

FileSavedNotice file_not_saved_notice(const molvex_core::FileNotSaved& failure) {
  using molvex_core::FileSaveProblem;
  const std::string name = shown(failure.wanted.filename().string(), 60);
  const std::string short_name = shown(failure.wanted.filename().string(), 40);
  // What went wrong, as the toast and the bar open.
  std::string cause, short_cause;
  switch (failure.problem) {
    case FileSaveProblem::no_space: cause = short_cause = "磁盘空间不足"; break;
    case FileSaveProblem::read_only: cause = "下载文件夹所在的磁盘只读"; short_cause = "磁盘只读"; break;
    case FileSaveProblem::forbidden: cause = "没有权限写入下载文件夹"; short_cause = "没有写入权限"; break;
    case FileSaveProblem::unsafe_folder:
      cause = "下载文件夹不安全（链接到他人的文件夹或可被他人写入）";
      short_cause = "下载文件夹不安全";
      break;
    case FileSaveProblem::error:
      cause = failure.reason.empty() ? std::string("写入磁盘出错") : "写入磁盘出错（" + shown(failure.reason, 40) + "）";
      short_cause = "写入磁盘出错";
      break;
  }
  // Within 200 units, as the saved file's toast: the folder gets what the rest leaves.
  const std::size_t rest = molvex_core::utf16_length(cause) + molvex_core::utf16_length(name) + 14;
  const std::string folder = shown(failure.wanted.parent_path().string(), rest < 180 ? 200 - rest : 20);
  FileSavedNotice notice;
  notice.toast = fmt::format("{}，收到的文件「{}」未能保存到 {}", cause, name, folder);
  notice.overlay = fmt::format("{}，未能保存「{}」", short_cause, short_name);
  return notice;
}

namespace {
// In the main window and on the bar, where the session's user looks.
void announce(const AppHandle& app, const FileSavedNotice& notice, const char* type) {
  // Goes to the window labelled main as app:toast; the overlay notice follows only when an
  // OverlayMgr state is registered.
  Json toast = Json::object();
  toast["text"] = notice.toast;
  toast["type"] = type;
  app->shell->emit("main", "app:toast", toast);
  if (auto overlay = app_state<OverlayMgr>(app)) overlay_show_notice(overlay, notice.overlay, 6000);
}
}  // namespace

FileSavedNotice input_guard_notice(molvex_platform::injector::GuardTrouble trouble) {
  using molvex_platform::injector::GuardTrouble;
  const char* cause = "按键守护进程无法运行";
  // The generic cause stands unless the trouble is one of the two named kinds.
  if (trouble == GuardTrouble::killed_repeatedly) cause = "按键守护进程接连被其他程序结束";
  if (trouble == GuardTrouble::server_identity) cause = "X 服务器标识被其他程序改动，按键守护进程无法运行";
  FileSavedNotice notice;
  notice.toast = fmt::format("{}：本程序若意外退出，远程按住的键和鼠标按钮可能不会抬起（稍后自动重试）", cause);
  notice.overlay = "按键守护进程失效，意外退出时按键可能不会抬起";
  return notice;
}

void install_input_guard_notice(const AppHandle& app) {
  // A weak handle, so the injector's hook does not keep the App alive; troubles reported after it
  // is gone raise no notice.
  std::weak_ptr<App> weak = app;
  molvex_platform::injector::set_input_guard_notice([weak](molvex_platform::injector::GuardTrouble trouble) {
    if (auto a = weak.lock()) announce(a, input_guard_notice(trouble), "error");
  });
}

void host_start(const AppHandle& app, const molvex_core::ui::HostStart& event) {
  auto manager = app_state<HostManager>(app);
  // Without a registered HostManager, no session starts and nothing is logged.
  if (!manager) return;
  HostSessionConfig config = molvex_core::host_session_config_from(event);
  config.input_log_dir = app->data_dir;
  ClipboardOps clipboard{[] { return clipboard_read_text(); },
                         [](const std::string& text) { return clipboard_write_text(text); }};
  HostCallbacks callbacks =
      make_host_callbacks(app->core, std::move(clipboard), host_downloads_dir(molvex_core::process_env(), app->data_dir));
  // These callbacks hold the App strongly, for as long as the session keeps them.
  callbacks.on_file_saved = [app](const std::string&, const std::filesystem::path& saved) {
    announce(app, file_saved_notice(saved), "info");
  };
  callbacks.on_file_not_saved = [app](const std::string&, const molvex_core::FileNotSaved& failure) {
    announce(app, file_not_saved_notice(failure), "error");
  };
  molvex_core::log::info(kLogHost, "[host] 启动会话 {}", event.conn_id);
  manager->start(app->core, std::move(config), std::move(callbacks));
}

}  // namespace molvex_app
