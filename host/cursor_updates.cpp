// Cursor updates: the capabilities message; the worker and "cur" messages come with the cursor
// handlers.
#include "host/cursor_updates.hpp"

#include "host/session_record.hpp"

namespace molvex_host {

class CursorWorker {};

void send_cursor_caps(HostSession& s) {
  Json m = Json::object();
  m["t"] = "cur-caps";
  m["inFrame"] = false;  // the captured picture never holds the pointer: the viewer draws it
  ctrl_send_json(s, m);
}

void start_cursor_worker_if_needed(HostSession&) {}
void cursor_display_changed(HostSession&) {}
void handle_cursor_sample(HostSession&, CursorSample) {}
void stop_cursor_worker(HostSession&) {}

}  // namespace molvex_host
