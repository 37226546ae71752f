#pragma once
// The control channel's dispatcher table: one handler per message kind ("t"). Each handler group
// adds its own kinds from its own file (see build_ctrl_table). A kind without a handler goes to
// input forwarding, which ignores kinds it does not know.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/session/session_events.hpp"

namespace molvex_host {

struct HostSession;
using SteadyTime = std::chrono::steady_clock::time_point;

// A handler gets the whole message (a JSON object with a text "t", read through the depth-bounded
// reader). The viewer may send any kind thousands of times: a handler whose work would await
// blocking work notes the newest request instead (as the video handlers do, video_requests.hpp).
using CtrlHandler = std::function<boost::asio::awaitable<void>(HostSession&, const Json&)>;
using CtrlTable = std::map<std::string, CtrlHandler, std::less<>>;

// The table every session uses, built once.
const CtrlTable& ctrl_table();

// Groups of handlers, each in its own file.
void add_session_handlers(CtrlTable& table);  // ping, pong, vdiag (ctrl_handlers.cpp)
void add_video_handlers(CtrlTable& table);    // client, quality, switch-display (video_handlers.cpp)

// Handles one text message of the ctrl channel: parse, check, dispatch by "t".
boost::asio::awaitable<void> dispatch_ctrl_text(HostSession& session, std::string_view text);

}  // namespace molvex_host
