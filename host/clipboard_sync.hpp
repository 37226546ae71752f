#pragma once
// Clipboard sync: the host's clipboard is polled every second once ctrl is open, and the viewer's
// "clip" is written to it; `last_clip` keeps the two directions from echoing each other. The
// decisions are in clipboard_state.hpp; the clipboard itself is reached through the host
// callbacks on the blocking pool.
#include "host/clipboard_state.hpp"
#include "host/ctrl_table.hpp"
#include "host/session_events.hpp"

namespace molvex_host {

struct HostSession;

using ClipboardState = ClipboardSync;

// "clip" from the viewer.
void add_clipboard_handlers(CtrlTable& table);
// The ctrl channel opened: the initial read (when none was made yet).
void clipboard_on_ctrl_open(HostSession& session, SteadyTime now);
// The tick: the next poll when due.
void clipboard_tick(HostSession& session, SteadyTime now);
void handle_clipboard_read(HostSession& session, ClipboardRead read);

}  // namespace molvex_host
