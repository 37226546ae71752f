/*
 * Thin wrappers over the webview layer's desktop calls. They turn its error reports into log lines
 * under the commands or platform target, so callers get only a bool or nothing.
 */
#include "app/platform_helpers.hpp"

#include <chrono>

#include "app/identity.hpp"
#include "core/base/log.hpp"
#include "platform/webview/desktop.hpp"

namespace molvex_app {

bool clipboard_write_text(const std::string& text) {
  std::string error;
  if (molvex_platform::webview::clipboard_write_text(text, &error)) return true;
  molvex_core::log::warn(kLogCommands, "[main] 写剪贴板失败 {}", error);
  return false;
}

std::string clipboard_read_text() { return molvex_platform::webview::clipboard_read_text(); }

void open_privacy_settings(const std::string& pane) {
  molvex_core::log::info(kLogPlatform, "[main] 本机没有隐私设置面板（{}），已忽略", pane);
}

void open_with_system(const std::string& address) {
  if (auto error = molvex_platform::webview::open_with_system(address)) {
    molvex_core::log::warn(kLogPlatform, "[main] 打开链接失败 {}", *error);
  }
}

std::uint64_t now_millis() {
  static const auto start = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The start is fixed by the first call through a static local, which C++ initializes once even
  // across threads; that first call returns 1, and later values never go down.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) + 1;
}

}  // namespace molvex_app
