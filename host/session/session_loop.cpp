/*
 * Handles the session loop's events one at a time: peer messages from the inbox, events from the
 * peer connection, and the periodic tick. The viewer's answer is parsed and checked for
 * fingerprint coverage before it is applied. ICE candidates that arrive before the answer wait in
 * `pending_candidates` and are replayed once the answer is set. Connection-state changes arm or
 * clear the connect and disconnect deadlines, which `handle_tick` enforces alongside pipeline
 * errors, pings, clipboard and statistics. Every handler ends the session through
 * `host_session_end`, and after each await it stops if `over()` is true.
 */
#include "host/session/session_loop.hpp"

#include <algorithm>

#include "core/auth/fingerprint_mac.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "host/rate/abr_step.hpp"
#include "host/ctrl/ctrl_message.hpp"
#include "platform/webrtc/sdp/sdp_parser.hpp"
#include "signal/rtc/fingerprint_coverage.hpp"
#include "signal/rtc/ice_candidate.hpp"

namespace molvex_host {

namespace {

constexpr std::string_view kSessionLoopLog = "molvex_host::session";
constexpr std::size_t kMaxPendingCandidates = 100;

std::string lower(std::string text) {
  // Lowercases ASCII only, by adding 32 to 'A'..'Z', so "FlexFEC-03/" matches the search below;
  // other bytes pass unchanged.
  for (auto& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return text;
}

boost::asio::awaitable<void> apply_answer(HostSession& s, const Json& message) {
  std::string sdp = answer_sdp(message);
  // Used only for the closing log line; it does not change how the answer is applied.
  const bool flexfec = lower(sdp).find("flexfec-03/") != std::string::npos;
  auto parsed = molvex_platform::webrtc::sdp::parse_sdp(sdp);
  // A parse failure ends the session as "bad-description" before anything reaches the peer
  // connection.
  if (auto* error = std::get_if<molvex_platform::webrtc::sdp::SdpError>(&parsed)) {
    // The parser's words stay in the log; the viewer hears one reason it can explain in Chinese.
    molvex_core::log::warn(kSessionLoopLog, "[host] answer 无效 {}", error->text);
    host_session_end(s, "bad-description");
    co_return;
  }
  auto covered = molvex_core::auth::sdp_fingerprints(sdp);
  // Fingerprints found in the SDP must cover what the answer requires; otherwise the session ends
  // as "insecure" and the description is never applied.
  if (auto error = molvex_signal::rtc::verify_sdp_fingerprints_covered(molvex_signal::rtc::SdpType::answer, sdp,
                                                                       covered)) {
    molvex_core::log::warn(kSessionLoopLog, "[host] {}，可能遭到中间人攻击 {}", *error, s.config.conn_id);
    host_session_end(s, "insecure");
    co_return;
  }
  rtc::Description answer{rtc::DescriptionType::answer, sdp};
  auto status = co_await s.peer_connection->async_set_remote_description(answer, boost::asio::use_awaitable);
  // The session may have ended or been stopped while the await was pending.
  if (s.over()) co_return;
  if (status) {
    molvex_core::log::warn(kSessionLoopLog, "[host] setRemoteDescription 失败 {}", status->text);
    host_session_end(s, "bad-description");
    co_return;
  }
  // Set before the replay, so an "ice" message handled later goes straight to the peer connection
  // instead of the emptied queue.
  s.answer_applied = true;
  auto pending = std::move(s.pending_candidates);
  // Leaves the moved-from vector in a known empty state.
  s.pending_candidates.clear();
  for (const auto& candidate : pending) {
    co_await add_remote_ice_candidate(s, candidate);
    if (s.over()) co_return;
  }
  molvex_core::log::info(kSessionLoopLog, "[host] 已设置 answer {}（FlexFEC {}）", s.config.conn_id, flexfec ? "开" : "关");
}

}  // namespace

boost::asio::awaitable<void> add_remote_ice_candidate(HostSession& s, const Json& candidate) {
  rtc::IceCandidate c;
  if (const Json* v = molvex_core::json_member(candidate, "candidate"); v && v->is_string()) c.candidate = *v;
  if (const Json* v = molvex_core::json_member(candidate, "sdpMid"); v && v->is_string()) c.sdp_mid = *v;
  if (const Json* v = molvex_core::json_member(candidate, "sdpMLineIndex");
      v && v->is_number_integer() && (v->is_number_unsigned() || v->get<std::int64_t>() >= 0)) {
    c.sdp_mline_index = static_cast<int>(v->get<std::uint64_t>() & 0xFFFF);
  }
  if (const Json* v = molvex_core::json_member(candidate, "usernameFragment"); v && v->is_string()) {
    c.username_fragment = *v;
  }
  auto status = co_await s.peer_connection->async_add_ice_candidate(c, boost::asio::use_awaitable);
  // A refused candidate is only logged at debug level and does not end the session.
  if (status) molvex_core::log::debug(kSessionLoopLog, "[host] addIceCandidate 失败 {}", status->text);
}

boost::asio::awaitable<void> handle_inbox_message(HostSession& s, const Json& message) {
  if (!message.is_object()) co_return;
  const Json* kind_value = molvex_core::json_member(message, "kind");
  if (!kind_value || !kind_value->is_string()) co_return;
  const std::string& kind = kind_value->get_ref<const std::string&>();
  if (kind == "answer") {
    // A second answer is ignored once one has been applied.
    if (!s.answer_applied) co_await apply_answer(s, message);
  } else if (kind == "ice") {
    const Json* candidate = molvex_core::json_member(message, "candidate");
    if (!candidate || !candidate->is_object()) co_return;
    if (s.answer_applied) {
      co_await add_remote_ice_candidate(s, *candidate);
    } else if (s.pending_candidates.size() < kMaxPendingCandidates) {
      s.pending_candidates.push_back(*candidate);
    }
  } else if (kind == "toast") {
    if (const Json* msg = molvex_core::json_member(message, "msg"); msg && msg->is_string()) {
      send_toast(s, msg->get<std::string>());
    }
  } else if (kind == "hangup") {
    host_session_end(s, hangup_reason(message));
  } else if (kind == "bye") {
    // Only a crafted peer sends "bye" here (the core turns the viewer's bye into a stop); end it
    // like a hangup so the core does not keep showing the session as active.
    host_session_end(s, hangup_reason(message));
  }
}

boost::asio::awaitable<void> handle_peer_event(HostSession& s, const PeerEvent& event) {
  // Our own gathered candidates are forwarded to the viewer as an "ice" signal.
  if (auto* candidate = std::get_if<LocalCandidate>(&event)) {
    Json message = Json::object();
    message["kind"] = "ice";
    message["candidate"] = candidate->candidate;
    s.callbacks.send_signal(s.config.conn_id, std::move(message));
    co_return;
  }
  auto state = std::get<ConnectionStateChanged>(event).state;
  molvex_core::log::info(kSessionLoopLog, "[host] connectionState {} {}", rtc::to_string(state), s.config.conn_id);
  switch (state) {
    case rtc::PeerConnectionState::connected: {
      s.ever_connected = true;
      s.connect_deadline.reset();
      // Reaching connected clears both deadlines, so an earlier disconnect's 10-second grace is
      // cancelled.
      s.disconnect_deadline.reset();
      // The first picture the viewer gets is grabbed now, not one left from while it connected:
      // whatever was encoded before the mark, or is still being encoded, is not sent. The encoder
      // thread and the sender read the one mark.
      s.pipeline.control->request_connect_keyframe();
      if (s.pipeline.capture) s.pipeline.capture->request_frame();
      // The reader thread starts on the first connect only; on later reconnects it is already
      // joinable.
      if (!s.pipeline.keyframe_reader.joinable()) start_keyframe_request_reader(s.pipeline, s.video_track, s.events);
      break;
    }
    case rtc::PeerConnectionState::disconnected:
      // Gives the link 10 s to recover; `handle_tick` ends the session as "network-lost" if the
      // deadline passes first.
      s.disconnect_deadline = s.now() + std::chrono::seconds(10);
      break;
    case rtc::PeerConnectionState::failed:
      // The reason tells a lost link apart from one that never connected.
      host_session_end(s, s.ever_connected ? "network-lost" : "ice-failed");
      break;
    case rtc::PeerConnectionState::closed:
      host_session_end(s, "peer-closed");
      break;
    default:
      break;
  }
}

boost::asio::awaitable<void> handle_tick(HostSession& s) {
  const SteadyTime now = s.now();
  // A pipeline error is reported ahead of a capture error, and both end the session as
  // "host-crashed".
  auto error = s.pipeline.control->pipeline_error.get();
  if (!error && s.pipeline.capture) error = s.pipeline.capture->error();
  if (error) {
    molvex_core::log::error(kSessionLoopLog, "[host] 视频管线失败 {}", *error);
    send_toast(s, "被控端抓屏或编码出错，本次连接已结束，请重新连接");
    host_session_end(s, "host-crashed");
    co_return;
  }
  if (s.pipeline.capture) {
    if (auto reason = s.pipeline.capture->stop_reason()) {
      molvex_core::log::warn(kSessionLoopLog, "[host] 采集已停止 {}", *reason);
      send_toast(s, "被控端屏幕采集已停止");
      host_session_end(s, "capture-ended");
      co_return;
    }
  }
  // The 45-second connect deadline only matters before the first connection.
  if (s.connect_deadline && now >= *s.connect_deadline && !s.ever_connected) {
    host_session_end(s, "ice-timeout");
    co_return;
  }
  if (s.disconnect_deadline && now >= *s.disconnect_deadline) {
    host_session_end(s, "network-lost");
    co_return;
  }
  if (s.ping_due && now >= *s.ping_due) {
    // The next ping is timed from now rather than from the missed due time, so a late tick sends
    // one ping, not a burst.
    s.ping_due = now + std::chrono::seconds(2);
    Json ping = Json::object();
    ping["t"] = "ping";
    ping["ts"] = unix_time_ms();
    ctrl_send_json(s, ping);
  }
  clipboard_tick(s, now);
  if (s.stats_due && now >= *s.stats_due) {
    s.stats_due = now + std::chrono::seconds(2);
    // The schedule advances even before connection, but statistics are gathered only once the peer
    // has connected.
    if (s.ever_connected) co_await statistics_step(s);
    if (s.over()) co_return;
  }
  if (s.host_stats_due && now >= *s.host_stats_due) {
    // Host statistics are counted every 10 s from the current time.
    s.host_stats_due = now + std::chrono::seconds(10);
    host_statistics(s, now);
  }
}

}  // namespace molvex_host
