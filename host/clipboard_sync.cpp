// Clipboard sync: filled in with the clipboard handlers.
#include "host/clipboard_sync.hpp"

#include "host/session_record.hpp"

namespace molvex_host {

void add_clipboard_handlers(CtrlTable&) {}
void clipboard_on_ctrl_open(HostSession&, SteadyTime) {}
void clipboard_tick(HostSession&, SteadyTime) {}
void handle_clipboard_read(HostSession&, ClipboardRead) {}

}  // namespace molvex_host
