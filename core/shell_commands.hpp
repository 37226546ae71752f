#pragma once
// The core's half of the shell's page commands, window events, dialog answers and native-viewer
// reports. Each one locks the core, acts, flushes and unlocks, so the shell only adds windows,
// dialogs and threads around them. Arguments arrive as the page sent them and are checked here.
#include <optional>
#include <string>
#include <string_view>

#include "core/core.hpp"

namespace molvex_core {

// "app_connect": {"ok":true} or {"ok":false,"error":text}.
Json cmd_app_connect(const Core& core, const Json& v);
// "app_retry_server": while offline, the signalling client tries again now rather than after its
// backoff. True when asked; false while connected (a click that raced the connection).
bool cmd_app_retry_server(const Core& core);
// "session_subscribe": the page is ready; its held page messages follow in order.
void page_subscribe(const Core& core, std::string_view label);
void viewer_submit_code(const Core& core, std::string_view label, const Json& v, const Json& remember);
void session_send_signal(const Core& core, std::string_view label, const Json& v);
void viewer_remember(const Core& core, std::string_view label, const Json& v);
// "viewer_close": the display name of the window's peer for the shell's toast, none without a session.
std::optional<std::string> cmd_viewer_close(const Core& core, std::string_view label, const Json& reason);
void cmd_viewer_ended(const Core& core, std::string_view label, const Json& reason);
void cmd_overlay_disconnect(const Core& core, const Json& v);

// A viewer window's page started (started = true) or finished loading; a reload, as it starts,
// retires the old connection ("reconnect") and restarts the session under a new connection ID.
void on_page_load(const Core& core, std::string_view label, bool started);
// A viewer window asks to close: true when it may close now; otherwise AskDisconnect is queued once.
bool on_viewer_close_requested(const Core& core, std::string_view label);
// A viewer window is gone: bye "closed" unless ended, native slot dropped, record removed.
void on_viewer_destroyed(const Core& core, std::string_view label);
// The disconnect question was answered.
void disconnect_confirm_answer(const Core& core, std::string_view label, bool disconnect);
// The confirmation dialog of an incoming request was answered.
void incoming_request_answer(const Core& core, std::string_view conn_id, std::uint64_t generation, bool accepted);

void set_native_viewer_enabled(const Core& core, bool enabled);
void native_viewer_switch(const Core& core, std::string_view label, std::string_view conn_id, bool ok,
                          std::string_view error);
// The native viewer's answer and candidates, only while the window still shows that connection.
void native_host_send_signal(const Core& core, std::string_view label, std::string_view conn_id, const Json& message);
// A running native session failed for good: the session ends so that a reconnect plays in the page.
void native_controller_failed(const Core& core, std::string_view label, std::string_view conn_id);

}  // namespace molvex_core
