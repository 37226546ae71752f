/*
 * Each task is boxed on the heap and queued on GLib's default main context as an idle source that
 * runs once; mark_main_thread records the thread that on_main_thread compares against.
 */
#include "platform/webview/impl/main_thread.hpp"

#include <atomic>

#include <glib.h>

#include "core/base/panic.hpp"

namespace molvex_platform::webview {
namespace {

std::atomic<std::thread::id> g_main_id{};

gboolean run_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  try {
    (*task)();
  } catch (...) {
    molvex_core::report_caught(std::current_exception());
  }
  return G_SOURCE_REMOVE;
}

// GLib calls this destroy notify once the source is removed, so the box is freed even when the
// task never ran.
void drop_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_to_main(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), drop_task);
}

bool on_main_thread() { return g_main_id.load() == std::this_thread::get_id(); }
void mark_main_thread() { g_main_id.store(std::this_thread::get_id()); }

}  // namespace molvex_platform::webview
