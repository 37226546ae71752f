// Cursor updates, the session's side: the worker's lifetime and the "cur" messages.
#include "host/cursor/cursor_updates.hpp"

#include "host/session/session_record.hpp"

namespace molvex_host {

void send_cursor_caps(HostSession& s) { ctrl_send_json(s, cursor_caps_message()); }

void start_cursor_worker_if_needed(HostSession& s) {
  if (s.cursor.worker) return;
  s.cursor.worker = start_cursor_worker(
      s.current_display,
      [events = s.events](CursorReading r) {
        events.post(CursorSample{r.inside, r.x, r.y, std::move(r.shape)});  // a closed queue drops it
      },
      s.deps.make_cursor_probe);
}

void cursor_display_changed(HostSession& s) {
  if (s.cursor.worker) s.cursor.worker->store_current_display(s.current_display);
}

void handle_cursor_sample(HostSession& s, CursorSample sample) {
  auto message = cursor_message(s.cursor, CursorReading{sample.inside, sample.x, sample.y, std::move(sample.shape)});
  // Only what the viewer really got moves the state, so the next sample is compared with that.
  if (message && ctrl_send_json(s, *message)) cursor_message_sent(s.cursor, *message);
}

void stop_cursor_worker(HostSession& s) {
  if (!s.cursor.worker) return;
  s.cursor.worker->stop();
  s.cursor.worker.reset();
}

}  // namespace molvex_host
