/*
 * Reads and writes the clipboard and opens an address with the desktop's default handler. The
 * clipboard calls run on the GTK main thread through call_on_main, and each waits at most
 * kMainWait. If the main thread does not answer in time, or no clipboard is available, a call
 * tries again, up to three times with 50 ms between tries. The opener calls GIO directly on the
 * calling thread.
 */
#include "platform/webview/desktop.hpp"

#include <thread>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "platform/webview/impl/main_thread.hpp"

namespace molvex_platform::webview {
namespace {

// This is the limit on each main-thread hop, so three failed writes take about 6.15 s: three waits
// of 2000 ms plus three 50 ms pauses.
constexpr auto kMainWait = std::chrono::milliseconds(2000);

}  // namespace

bool clipboard_write_text(const std::string& text, std::string* error) {
  std::string last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto written = call_on_main<bool>([text] {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (!clipboard) return false;
      gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
      gtk_clipboard_store(clipboard);
      return true;
    }, kMainWait);
    if (written.value_or(false)) return true;
    // A set optional that holds false means the main thread ran but had no clipboard. An empty
    // optional means the main thread did not answer within kMainWait.
    last = written ? "剪贴板不可用" : "主线程没有响应";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (error) *error = last;
  return false;
}

std::string clipboard_read_text() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto text = call_on_main<std::optional<std::string>>([]() -> std::optional<std::string> {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (!clipboard) return std::nullopt;
      gchar* t = gtk_clipboard_wait_for_text(clipboard);  // runs a nested loop for the owner's answer
      std::string out = t ? t : "";
      g_free(t);
      return out;
    }, kMainWait);
    // An empty string from a reachable clipboard is returned at once. Only a missing clipboard or
    // a timeout leads to another try.
    if (text && *text) return **text;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

std::optional<std::string> open_with_system(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::nullopt;
  std::string text = error && error->message ? error->message : "无法打开";
  g_clear_error(&error);
  return text;
}

}  // namespace molvex_platform::webview
