#pragma once
// Cursor updates: the worker "molvex-cursor" samples the pointer and its shape; the session sends
// "cur" on ctrl when it moved or changed.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/session_events.hpp"

namespace molvex_host {

struct HostSession;
class CursorWorker;  // defined with the worker

struct CursorState {
  std::shared_ptr<CursorWorker> worker;  // from the first opening of ctrl
  bool visible = false;
  double last_x = 0, last_y = 0;
  std::optional<std::string> last_shape;
  std::uint64_t updates_sent = 0;
};

// Ctrl opened: {"t":"cur-caps","inFrame":false}.
void send_cursor_caps(HostSession& session);
// Ctrl opened, after the display list: the worker for the current display, when none runs.
void start_cursor_worker_if_needed(HostSession& session);
// The viewer switched displays: the worker samples against the new one.
void cursor_display_changed(HostSession& session);
void handle_cursor_sample(HostSession& session, CursorSample sample);
// The session's cleanup: stop and join the worker.
void stop_cursor_worker(HostSession& session);

}  // namespace molvex_host
