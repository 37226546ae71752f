// The session's own ctrl kinds: ping, pong, vdiag.
#include "core/base/log.hpp"
#include "host/ctrl/ctrl_table.hpp"
#include "host/session/session_record.hpp"

namespace molvex_host {

namespace {

constexpr std::string_view kCtrlHandlersLog = "molvex_host::ctrl";

boost::asio::awaitable<void> on_ping(HostSession& s, const Json& m) {
  ctrl_send_json(s, pong_for(m));
  co_return;
}

// Only the first pong of a session is logged. An integer ts of 1000 with now at 1250 logs
// Some(250), and a ts later than now logs Some(0).
boost::asio::awaitable<void> on_pong(HostSession& s, const Json& m) {
  if (s.pong_logged) co_return;
  s.pong_logged = true;
  std::string rtt = "None";
  auto ts = m.find("ts");
  // A negative, fractional or missing ts leaves the rtt as "None".
  if (ts != m.end() && ts->is_number_integer() && (ts->is_number_unsigned() || ts->get<std::int64_t>() >= 0)) {
    std::uint64_t sent = ts->get<std::uint64_t>();
    std::uint64_t now = unix_time_ms();
    rtt = fmt::format("Some({})", now > sent ? now - sent : 0);
  }
  molvex_core::log::info(kCtrlHandlersLog, "[host] 收到 pong rtt={}ms {}", rtt, s.config.conn_id);
}

boost::asio::awaitable<void> on_vdiag(HostSession& s, const Json& m) {
  auto line = m.find("line");
  // The line is logged only when peer_log allows it, with control characters dropped and cut to
  // 400 characters.
  if (line != m.end() && line->is_string() && s.peer_log->allow()) {
    molvex_core::log::info(kCtrlHandlersLog, "[host] 控制端视频 {}", truncate_text(line->get_ref<const std::string&>(), 400));
  }
  co_return;
}

}  // namespace

void add_session_handlers(CtrlTable& table) {
  // emplace keeps any entry already present under the same kind.
  table.emplace("ping", on_ping);
  table.emplace("pong", on_pong);
  table.emplace("vdiag", on_vdiag);
}

}  // namespace molvex_host
