#include "host/ctrl/ctrl_table.hpp"

#include "host/ctrl/ctrl_message.hpp"
#include "host/clipboard/clipboard_sync.hpp"
#include "host/input/input_forward.hpp"
#include "host/session/session_record.hpp"

namespace molvex_host {

namespace {

CtrlTable build_ctrl_table() {
  CtrlTable table;
  add_session_handlers(table);
  add_video_handlers(table);
  // Input, clipboard, file and cursor: each group adds the ctrl kinds it owns here, from its own
  // file (clipboard_sync.cpp: "clip"). Pointer, wheel and key kinds need no entry: every kind
  // without a handler reaches handle_input_message
  // (input_forward.cpp). File messages travel on "file" (file_receive.cpp), cursor updates only
  // go out (cursor_updates.cpp).
  add_clipboard_handlers(table);
  return table;
}

}  // namespace

const CtrlTable& ctrl_table() {
  static const CtrlTable table = build_ctrl_table();
  return table;
}

boost::asio::awaitable<void> dispatch_ctrl_text(HostSession& session, std::string_view text) {
  auto message = parse_ctrl_message(text);
  if (!message) co_return;
  auto kind = message->find("t");
  const auto& table = ctrl_table();
  if (auto handler = table.find(kind->get_ref<const std::string&>()); handler != table.end()) {
    co_await handler->second(session, *message);
  } else {
    handle_input_message(session, *message, false);
  }
}

}  // namespace molvex_host
