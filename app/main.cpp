// The program: data directory, logging, the core on the shell's runtime, the GTK shell and its
// windows, then the main loop until the quit path ends it.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

#include <boost/asio/post.hpp>

#include "app/app_quit.hpp"
#include "app/app_setup.hpp"
#include "app/command_table.hpp"
#include "app/embedded_assets.hpp"
#include "app/host_manager.hpp"
#include "app/windows/overlay_setup.hpp"
#include "app/windows/update_manager.hpp"
#include "app/identity.hpp"
#include "app/instance_key.hpp"
#include "app/native_viewer_hooks.hpp"
#include "app/page_log.hpp"
#include "app/process_memory.hpp"
#include "app/tray.hpp"
#include "app/window_events.hpp"
#include "core/base/log.hpp"
#include "core/base/panic.hpp"
#include "core/base/thread_name.hpp"
#include "core/runtime.hpp"
#include "core/shell_commands.hpp"
#include "core/start_env.hpp"
#include "core/vault.hpp"
#include "host/session/blocking.hpp"
#include "platform/glview/presenter.hpp"
#include "platform/injector/event_poster.hpp"
#include "platform/secret/secret_store.hpp"
#include "platform/webrtc/srtp_library.hpp"
#include "platform/webview/process_guard.hpp"
#include "platform/webview/startup_error.hpp"
#include "signal/client/signal_client.hpp"

namespace {

using namespace molvex_app;
namespace webview = molvex_platform::webview;

// The status of a start whose webview shell cannot be made (no display to open).
constexpr int kExitShellUnavailable = 101;

std::string instance_name(const molvex_core::EnvLookup& env, const std::filesystem::path& data_dir) {
  return instance_key(molvex_core::kAppIdentifier, ::getuid(), data_dir,
                      instance_display(env("DISPLAY"), env("WAYLAND_DISPLAY")));
}

// MOLVEX_VIEWER=webview (any case, exactly seven characters) turns the native viewer off.
bool native_viewer_wanted(const molvex_core::EnvLookup& env) {
  const auto v = env("MOLVEX_VIEWER");
  if (!v || v->size() != 7) return true;
  std::string lower = *v;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower != "webview";
}

bool decide_native_viewer(const molvex_core::EnvLookup& env) {
  if (!native_viewer_wanted(env)) {
    molvex_core::log::info(kLogNative, "[native] MOLVEX_VIEWER=webview：控制端用 WebView 播放");
    return false;
  }
  const NativeViewerHooks* native = registered_native_viewer();
  std::optional<std::string> error;
  if (!native || !native->open) error = "此版本不含原生控制端";
  else if (native->probe) error = native->probe();
  if (error) {
    molvex_core::log::info(kLogNative, "[native] 原生控制端不可用（{}），用 WebView 播放", *error);
    return false;
  }
  return true;
}

// A start that cannot go on: the line on standard error, and the same in a message box for a user
// who started the program from a menu.
int startup_failed(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  const std::string title = fmt::format("{} 无法启动", kDisplayName);
  webview::show_startup_error(title, title, message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto memory_failure = molvex_app::limit_process_memory();
  molvex_core::mark_main_thread();
  // Before any thread: it may set a variable the web processes read.
  const auto cpu_painting = molvex_platform::glview::paint_pages_on_cpu_for_software_gl();
  const molvex_core::EnvLookup env = molvex_core::process_env();
  const molvex_core::DataDirChoice data = molvex_core::resolve_data_dir(env);
  if (data.error) return startup_failed(*data.error);

  // One program per data directory. The hand-over happens before anything else starts: a second
  // start must never build a core, which would register this device a second time.
  std::unique_ptr<webview::InstanceGuard> guard;
  if (!data.custom) {
    auto claimed = webview::claim_instance(instance_name(env, data.path));
    if (std::holds_alternative<webview::HandedOver>(claimed)) return 0;
    if (auto* g = std::get_if<std::unique_ptr<webview::InstanceGuard>>(&claimed)) guard = std::move(*g);
  }
  auto locked = webview::lock_data_dir(data.path);
  if (auto* message = std::get_if<std::string>(&locked)) return startup_failed(*message);

  std::error_code ec;
  const std::filesystem::path logs = data.path / "logs";
  std::filesystem::create_directories(logs, ec);
  molvex_core::log::LoggerConfig log_config = molvex_core::log::logger_config_from_env(
      ec ? std::nullopt : std::optional<std::filesystem::path>(logs));
  const std::string log_path = log_config.path ? log_config.path->string() : std::string();
  if (molvex_core::log::install(std::move(log_config))) molvex_core::install_panic_hook();

  molvex_core::log::info(kLogMain, "[main] {} {}（{}）启动：{} {}，userData {}，日志 {}", kDisplayName, kVersionLabel,
                         molvex_core::kAppIdentifier, kOsName, "x86_64", data.path.string(), log_path);
  if (memory_failure) molvex_core::log::warn(kLogMain, "[main] 内存设置未生效：{}", *memory_failure);
  if (cpu_painting) molvex_core::log::info(kLogMain, "[main] 页面用 CPU 绘制（OpenGL 为 {}）", *cpu_painting);
  // Meanwhile, on a thread of its own: the first connection then finds libsrtp started.
  molvex_platform::webrtc::start_srtp_library();

  bool hidden = false;
  for (int i = 0; i < argc; ++i) hidden = hidden || std::strcmp(argv[i], "--hidden") == 0;

  const auto icon = find_asset(kAppIconAsset);
  auto shell = webview::make_gtk_shell(
      webview::ShellConfig{data.path / "webview", "linux", std::string(kDisplayName),
                           icon ? std::string_view(reinterpret_cast<const char*>(icon->bytes.data()), icon->bytes.size())
                                : std::string_view(),
                           std::string(kPackageDescription)},
      &argc, &argv);
  if (!shell) {
    std::fprintf(stderr, "无法打开图形显示（DISPLAY=%s）\n", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
    return kExitShellUnavailable;
  }

  molvex_core::Runtime runtime(std::max(4u, std::thread::hardware_concurrency()));
  // Page commands and checks that wait on files, the keyring or the network run here, so a slow
  // one never holds a runtime thread that sessions need.
  molvex_core::Runtime waits(4);
  molvex_core::CoreOptions options;
  options.data_dir = data.path;
  options.version = std::string(kVersionLabel);
  options.server_override = molvex_core::server_override_from_env(env);
  options.secret_store = std::make_shared<molvex_core::KeychainVault>(std::string(molvex_core::kVaultServiceName),
                                                                      molvex_platform::secret::make_system_secret_store());
  options.signal_task = molvex_signal::signal_task_starter();
  molvex_core::Core core = molvex_core::core_start(runtime.executor(), std::move(options));
  molvex_core::set_native_viewer_enabled(core, decide_native_viewer(env));

  auto app = std::make_shared<App>();
  app->core = core;
  app->executor = runtime.executor();
  app->waits = waits.executor();
  // Release guards keep what is held beside the program's data; the clean-up reads what a
  // previous run left there.
  molvex_platform::injector::set_held_input_record_folder(data.path);
  boost::asio::post(app->waits, [env, dir = data.path] { clean_up_after_last_run(env, dir); });
  app->data_dir = data.path;
  app->shell = shell;
  app->states.manage(std::make_shared<PageLogLimiter>());
  install_input_guard_notice(app);
  app->states.manage(std::make_shared<HostManager>(default_host_starter()));
  start_update_manager(app);
  install_overlay(app);
  set_menu_extensions({[](const AppHandle& a) { update_manual_check_task(a); }, overlay_tray_show, overlay_menu_hide});

  std::weak_ptr<App> weak = app;
  shell->set_app_menu(app_menu());
  shell->set_hooks(webview::ShellHooks{
      [](std::string_view path) { return find_asset(path); },
      [weak](webview::IpcRequest request, webview::IpcResponder respond) {
        if (auto a = weak.lock()) handle_page_call(a, std::move(request), std::move(respond));
      },
      [weak](const std::string& label, const webview::WindowEvent& event) {
        auto a = weak.lock();
        return a ? on_window_event(a, label, event) : false;
      },
      [weak](const std::string& label, bool started) {
        auto a = weak.lock();
        if (a && window_kind_of_label(label) == WindowKind::viewer) molvex_core::on_page_load(a->core, label, started);
        if (a && label == "overlay") overlay_on_page_load(a, started);
      },
      [weak](const std::string& id) {
        if (auto a = weak.lock()) on_menu_event(a, id);
      },
      [weak](const std::string& label, std::vector<std::filesystem::path> files) {
        const auto* native = registered_native_viewer();
        if (auto a = weak.lock(); a && native && native->files_chosen) return native->files_chosen(a, label, files);
        return files;
      },
      [weak](const std::string& label, std::vector<std::filesystem::path> files) {
        const auto* native = registered_native_viewer();
        if (auto a = weak.lock(); a && native && native->files_dropped) native->files_dropped(a, label, files);
      },
      // Without a tray icon a hidden main window could only come back by starting the program again.
      [weak] {
        auto a = weak.lock();
        return a && tray_shown(a);
      },
  });
  if (guard) {
    guard->watch([weak] {
      if (auto a = weak.lock()) show_main_window(a);
    });
  }
  // Ctrl+C and the session's TERM take the quit path: sessions end with their byes, files stay whole.
  webview::watch_termination_signals([weak] {
    if (auto a = weak.lock()) request_app_quit(a);
  });

  shell->run_on_main([app, hidden] {
    if (auto error = app_setup(app, hidden)) {
      molvex_core::panic(fmt::format("启动 GTK 窗口 失败: {}", *error));
    }
  });
  const int code = shell->run();
  // Every pool stops before any is destroyed: a job still finishing on one may post to another.
  molvex_host::stop_blocking_pools();
  runtime.stop();
  waits.stop();
  molvex_core::log::info(kLogMain, "[main] 退出");
  molvex_core::log::flush();
  return code;
}
