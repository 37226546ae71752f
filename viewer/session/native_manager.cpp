/*
 * Keeps, per window label, the live native session handle and the picture view, each map behind
 * its own mutex. It tears both down when a window goes. Every method that removes a handle moves
 * it out under the lock and lets it go only after the lock is released, because releasing a
 * session handle stops that session. When two starts race, view_or_insert lets the first view
 * inserted for a window win. close_session can be limited to one connection.
 */
#include "viewer/session/native_manager.hpp"

#include "core/base/log.hpp"
#include "viewer/session/live_sessions.hpp"

namespace molvex_viewer {
namespace {

namespace log = molvex_core::log;
constexpr std::string_view kNativeManagerLog = "molvex::native";

}  // namespace

// For example, "viewer-" alone passes with size 7, "viewer" fails on size and "viewer2" fails on
// the compare.
bool is_viewer_label(const std::string& label) { return label.size() >= 7 && label.compare(0, 7, "viewer-") == 0; }

SessionPtr NativeManager::find_session(const std::string& label) const {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(label);
  return it == sessions_.end() ? nullptr : it->second.handle;
}

void NativeManager::insert_session(const std::string& label, const std::string& conn_id, SessionPtr handle) {
  Entry old;
  {
    std::lock_guard lock(sessions_mutex_);
    auto& entry = sessions_[label];
    // The old entry moves to `old`, so the slot is empty before the new entry is written into it.
    old = std::move(entry);
    entry = Entry{conn_id, std::move(handle)};
  }
  // `old` is released here, outside the lock: its release stops that session.
}

void NativeManager::close_session(const std::string& label, const std::optional<std::string>& conn_id) {
  std::optional<Entry> removed;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(label);
    if (it == sessions_.end()) return;
    // A close for an older connection leaves a newer session of the same window in place.
    if (conn_id && it->second.conn_id != *conn_id) return;
    removed = std::move(it->second);
    sessions_.erase(it);
  }
  // The entry is already out of the map either way; only the log line depends on
  // native_park_if_held's answer.
  if (native_park_if_held(removed->handle)) {
    log::info(kNativeManagerLog, "[native] 原生控制端待退出时停止 {}", removed->conn_id);
    return;
  }
  log::info(kNativeManagerLog, "[native] 停止原生控制端 {}", removed->conn_id);
}

GlViewPtr NativeManager::find_view(const std::string& label) const {
  std::lock_guard lock(views_mutex_);
  auto it = views_.find(label);
  return it == views_.end() ? nullptr : it->second;
}

GlViewPtr NativeManager::view_or_insert(const std::string& label, GlViewPtr made) {
  std::lock_guard lock(views_mutex_);
  // try_emplace does not replace an existing entry, so `made` is dropped when a view is already
  // there.
  auto [it, inserted] = views_.try_emplace(label, std::move(made));
  return it->second;
}

void NativeManager::remove_view_if(const std::string& label, const GlViewPtr& view) {
  // Declared outside the lock's scope, so the view is released only after views_mutex_ is let go.
  GlViewPtr removed;
  {
    std::lock_guard lock(views_mutex_);
    auto it = views_.find(label);
    // Only the very view passed in is removed, so a caller holding an older view cannot remove one
    // that replaced it.
    if (it == views_.end() || it->second != view) return;
    removed = std::move(it->second);
    views_.erase(it);
  }
}

void NativeManager::window_destroyed(const std::string& label) {
  // The session goes first, then the view it may draw into.
  close_session(label, std::nullopt);
  GlViewPtr view;
  {
    std::lock_guard lock(views_mutex_);
    auto it = views_.find(label);
    if (it != views_.end()) {
      view = std::move(it->second);
      views_.erase(it);
    }
  }
  // Released after views_mutex_ is let go, keeping the view's release outside the lock.
  view.reset();
  chosen_files_.forget(label);
}

std::variant<SessionPtr, std::string> NativeManager::session_of_caller(const std::string& label) const {
  if (!is_viewer_label(label)) return std::string("禁止访问");
  if (auto s = find_session(label)) return s;
  return std::string("原生会话不存在");
}

}  // namespace molvex_viewer
