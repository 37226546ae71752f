#pragma once
// Per viewer window: the picture surface (made once, reused by every later session of the window),
// the live native session, the device-pixel ratio last applied and the files the user picked. Four
// maps, four locks, never two held at once; handles are released after their lock is let go.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "platform/glview/picture_view.hpp"
#include "viewer/session/chosen_files.hpp"
#include "viewer/session/session_state.hpp"

namespace molvex_viewer {

using GlViewPtr = std::shared_ptr<molvex_platform::glview::PictureView>;
using SessionPtr = std::shared_ptr<NativeSessionHandle>;

class NativeManager {
 public:
  SessionPtr find_session(const std::string& label) const;
  // Replaces the window's entry; the old handle (if any) is released after the lock.
  void insert_session(const std::string& label, const std::string& conn_id, SessionPtr handle);
  // Without a connection ID any entry goes; with one, only an entry of that connection.
  void close_session(const std::string& label, const std::optional<std::string>& conn_id);

  GlViewPtr find_view(const std::string& label) const;
  // The window's view, or `made` inserted as it; an entry already there wins (a racing start).
  GlViewPtr view_or_insert(const std::string& label, GlViewPtr made);
  void remove_view_if(const std::string& label, const GlViewPtr& view);

  // The window is gone: its session, then its view, then its picked files.
  void window_destroyed(const std::string& label);

  // What the user picked in each window's file chooser.
  ChosenFiles& chosen_files() { return chosen_files_; }

  // The session of a calling window for every native_ command but native_close: "禁止访问" outside
  // viewer windows, "原生会话不存在" without a session.
  std::variant<SessionPtr, std::string> session_of_caller(const std::string& label) const;

 private:
  struct Entry {
    std::string conn_id;
    SessionPtr handle;
  };
  mutable std::mutex sessions_mutex_;
  std::map<std::string, Entry> sessions_;
  mutable std::mutex views_mutex_;
  std::map<std::string, GlViewPtr> views_;
  ChosenFiles chosen_files_;
};

// "viewer-" followed by anything (also nothing): a viewer window.
bool is_viewer_label(const std::string& label);

}  // namespace molvex_viewer
