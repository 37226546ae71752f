// Tearing a session down: host_session_end, the cleanup once the loop is left, and freeing the
// session record (also when an exception unwinds it).
#include <atomic>
#include <cmath>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/base/log.hpp"
#include "host/rate/abr_step.hpp"
#include "host/session/blocking.hpp"
#include "host/session/session_cleanup.hpp"

namespace molvex_host {

namespace {
constexpr std::string_view kSessionEndLog = "molvex_host::session";

void close_peer(const HostDeps& deps, const std::shared_ptr<rtc::PeerConnection>& pc) {
  if (deps.close_peer) {
    deps.close_peer(*pc);
  } else {
    pc->close();
  }
}

// Resumes every 5 ms until `ready()` holds or `limit` has passed; true when it held.
template <class Ready>
boost::asio::awaitable<bool> poll_until(HostSession& s, Ready ready, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  boost::asio::steady_timer timer(s.executor);
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    timer.expires_after(std::chrono::milliseconds(5));
    boost::system::error_code ignored;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
  co_return true;
}

// The session's last messages (the toast that says why it ended) may still wait in a channel's
// queue, or in SCTP unacknowledged, when the loop stops; closing aborts the association and the
// peer would drop them. Give them a bounded moment to be acknowledged.
boost::asio::awaitable<void> let_channels_drain(HostSession& s) {
  co_await poll_until(
      s,
      [&] {
        for (const auto* channel : {&s.ctrl_channel, &s.file_channel, &s.input_channel}) {
          if (*channel && (*channel)->state() == rtc::DataChannelState::open &&
              ((*channel)->buffered_amount() > 0 || !(*channel)->fully_acknowledged())) {
            return false;
          }
        }
        return true;
      },
      std::chrono::milliseconds(300));
}
// A clipboard write already running calls the shell's callback: give it a bounded moment, so that
// normally no callback of this session runs after its task has completed.
boost::asio::awaitable<void> let_clipboard_write_finish(HostSession& s) {
  if (!s.clipboard_writer) co_return;
  co_await poll_until(s, [&] { return !s.clipboard_writer->busy(); }, std::chrono::milliseconds(1000));
}
}  // namespace

void drop_peer_requests(HostSession& s) {
  molvex_input::stop_input_worker(s.input_worker);
  s.pipeline.rtp_shared->halt();
  // The viewer's feedback no longer moves this session's rate.
  if (s.video_track) s.video_track->set_feedback_sink(nullptr);
  if (s.files.writer) s.files.writer->sender.halter()();
  clipboard_on_end(s);
}

void host_session_end(HostSession& s, const std::string& reason) {
  if (s.ended) return;
  s.ended = true;
  drop_peer_requests(s);
  molvex_core::log::info(kSessionEndLog, "[host] 结束会话 {} {}", s.config.conn_id, reason);
  if (s.callbacks.on_end) s.callbacks.on_end(s.config.conn_id, reason);
}

// The closing job holds nothing of the session's runtime (no timer, no executor): when the close
// outlasts the limit, the session and its runtime may be gone before the job ends.
boost::asio::awaitable<bool> close_pc_with_timeout(HostSession& s, std::shared_ptr<rtc::PeerConnection> pc,
                                                   std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  boost::asio::post(blocking_pool(), [pc = std::move(pc), deps = s.deps, done]() mutable {
    molvex_core::guarded("关闭连接", [&] { close_peer(deps, pc); });
    pc.reset();
    done->store(true);
  });
  co_return co_await poll_until(s, [&] { return done->load(); }, limit);
}

boost::asio::awaitable<void> host_session_cleanup(HostSession& s) {
  stop_cursor_worker(s);
  abort_current_file(s);
  auto snap = pipeline_snapshot(s);
  double seconds = std::chrono::duration<double>(s.now() - s.started_at).count();
  molvex_core::log::info(kSessionEndLog, "[host] 会话清理 {}：抓屏 {} 帧，编码 {} 帧（关键帧 {}），发送 {} 帧，光标更新 {} 次，{}s，编码器 {}",
                         s.config.conn_id, snap.captured, snap.encoded, snap.keyframes,
                         s.pipeline.rtp_shared->frames_sent.load(), s.cursor.updates_sent,
                         static_cast<std::int64_t>(std::nearbyint(seconds)), snap.encoder_name);
  molvex_core::log::info(kSessionEndLog, "[host] 鼠标移动：input 通道 {} 条，ctrl {} 条，迟到丢弃 {} 条", s.input.moves_via_input,
                         s.input.moves_via_ctrl, s.input.moves_dropped_late);
  if (s.input.dropped_full > 0) {
    molvex_core::log::warn(kSessionEndLog, "[host] 输入队列已满时丢弃 {} 条输入", s.input.dropped_full);
  }
  if (!s.config.input_log_dir.empty()) {
    InputLogEntry entry{unix_time_ms(), s.config.conn_id, s.config.controller_id, s.config.controller_platform,
                        static_cast<std::int64_t>(std::nearbyint(seconds)), s.input_tally};
    if (auto error = append_input_log(s.config.input_log_dir, input_log_line(entry))) {
      molvex_core::log::warn(kSessionEndLog, "[host] 输入记录 {}", *error);
    }
  }
  for (auto& reader : s.readers) {
    if (reader) reader->stop();
  }
  co_await let_channels_drain(s);
  co_await let_clipboard_write_finish(s);
  if (auto pc = std::move(s.peer_connection)) {
    if (!co_await close_pc_with_timeout(s, std::move(pc), kPeerCloseLimit)) {
      molvex_core::log::warn(kSessionEndLog, "[host] 关闭 PeerConnection 超时");
    }
  }
}

HostSession::~HostSession() {
  // Every owner stops and joins its threads here, in the order the data flows, also when a panic
  // is unwinding the session.
  molvex_core::guarded("会话释放", [&] {
    stop_cursor_worker(*this);
    pipeline.release();
    molvex_input::drop_input_worker(input_worker);
    if (clipboard_writer) clipboard_writer->close();
    files.receiver.reset();
    // Drops its queue and waits a moment for the thread; one still inside a slow disk call ends
    // on its own and deletes its part file then.
    files.writer.reset();
    for (auto& reader : readers) {
      if (reader) reader->stop();
    }
    if (peer_connection) {
      molvex_core::log::info(kSessionEndLog, "[host] 会话异常结束，后台关闭连接");
      spawn_blocking([pc = std::move(peer_connection), deps = deps]() mutable {
        close_peer(deps, pc);  // the connection's own close returns within a few seconds
        pc.reset();
      });
    }
  });
}

}  // namespace molvex_host
