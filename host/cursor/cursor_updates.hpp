#pragma once
// Cursor updates: the worker "molvex-cursor" (cursor_worker.hpp) samples the pointer and its shape;
// the session sends "cur" on ctrl when it moved or changed (cursor_messages.hpp).
#include <memory>

#include "host/cursor/cursor_messages.hpp"
#include "host/cursor/cursor_worker.hpp"
#include "host/session/session_events.hpp"

namespace molvex_host {

struct HostSession;

struct CursorState : CursorReportState {
  std::shared_ptr<CursorWorker> worker;  // from the first opening of ctrl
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
