// host_session_run: the session's task on its own strand, from the start through the loop to the
// cleanup; and the handle the watchdog waits on.
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/base/log.hpp"
#include "host/session/session_cleanup.hpp"
#include "host/session/session_loop.hpp"
#include "host/session/session_start.hpp"
#include "host/session/session_task.hpp"

namespace molvex_host {

namespace {

constexpr std::string_view kSessionRunLog = "molvex_host::session";

// Posts Tick into the loop queue every interval; at most one Tick waits there at a time, so a
// session busy for a while gets one late tick, not a burst.
class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  Ticker(boost::asio::any_io_executor executor, std::shared_ptr<LoopQueue> queue, std::chrono::milliseconds interval)
      : timer_(executor), queue_(std::move(queue)), interval_(interval) {}
  void start() {
    boost::asio::co_spawn(timer_.get_executor(), [self = shared_from_this()] { return self->run(); },
                          boost::asio::detached);
  }
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }
  void taken() { pending_ = false; }

 private:
  boost::asio::awaitable<void> run() {
    while (!stopped_ && !queue_->closed()) {
      if (!pending_) {
        pending_ = true;
        if (!queue_->push(LoopEvent(Tick{}))) co_return;
      }
      timer_.expires_after(interval_);
      boost::system::error_code ignored;
      co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
  }

  boost::asio::steady_timer timer_;
  std::shared_ptr<LoopQueue> queue_;
  std::chrono::milliseconds interval_;
  bool pending_ = false;  // both touched only on the session's strand
  bool stopped_ = false;
};

boost::asio::awaitable<void> session_task(boost::asio::any_io_executor executor, HostInbox inbox,
                                          HostSessionConfig config, HostCallbacks callbacks, HostDeps deps) {
  auto queue = std::move(inbox.queue);
  // Whatever way the task ends, later posts and inbox sends fail instead of piling up.
  struct CloseQueue {
    std::shared_ptr<LoopQueue> queue;
    ~CloseQueue() { queue->close(); }
  } close_queue{queue};

  const std::string conn_id = config.conn_id;
  auto session = std::make_unique<HostSession>();
  session->config = std::move(config);
  session->callbacks = callbacks;
  session->deps = std::move(deps);
  session->executor = executor;
  session->events = SessionEventSender(queue);
  if (inbox.stop) session->stop = std::move(inbox.stop);
  session->started_at = session->now();

  if (auto failure = co_await host_session_start(*session)) {
    molvex_core::log::warn(kSessionRunLog, "[host] 会话启动失败 {} {}：{}", conn_id, failure->reason, failure->text);
    if (callbacks.on_end) callbacks.on_end(conn_id, failure->reason);
    co_return;
  }

  auto ticker = std::make_shared<Ticker>(session->executor, queue, session->deps.tick);
  ticker->start();
  // Also when a handler throws: a ticker whose Tick still waits in the queue would otherwise
  // re-arm its timer for ever, and the runtime would never run out of work.
  struct StopTicker {
    std::shared_ptr<Ticker> ticker;
    ~StopTicker() { ticker->stop(); }
  } stop_ticker{ticker};
  // The shell's stop acts on its own thread, before the loop sees it: the input still queued is
  // dropped first, then the video sender halts, and the files still queued for the disk are
  // dropped (none gets its name after the stop).
  std::function<void()> drop_files = session->files.writer ? session->files.writer->sender.halter() : nullptr;
  session->stop->on_request([drop_input = session->input_worker.sender.halter(), rtp = session->pipeline.rtp_shared,
                             drop_files = std::move(drop_files)] {
    drop_input();
    rtp->halt();
    if (drop_files) drop_files();
  });
  while (!session->over()) {
    // The viewer's video choices wait until nothing else does (or the next tick): a burst of them
    // costs one capture reopen, not one each.
    auto event = queue->try_pop();
    if (!event && session->video_requests.pending()) {
      co_await apply_video_requests(*session);
      continue;
    }
    if (!event) event = co_await queue->async_pop();
    // The shell stopped the session (no report), whatever the event: nothing queued is handled.
    if (!event || session->over()) break;
    if (auto* message = std::get_if<InboxMessage>(&*event)) {
      co_await handle_inbox_message(*session, message->message);
    } else if (auto* peer = std::get_if<PeerEvent>(&*event)) {
      co_await handle_peer_event(*session, *peer);
    } else if (auto* own = std::get_if<SessionEvent>(&*event)) {
      co_await handle_session_event(*session, std::move(*own));
    } else if (std::holds_alternative<Tick>(*event)) {
      ticker->taken();
      co_await handle_tick(*session);
      if (!session->over() && session->video_requests.pending()) co_await apply_video_requests(*session);
    }
  }
  session->ended = true;
  ticker->stop();
  queue->close();
  drop_peer_requests(*session);  // also when the shell stopped the session
  co_await host_session_cleanup(*session);
  session.reset();
  // A 1080p session leaves some 15 MB of freed frames and buffers in malloc's arenas, which glibc
  // keeps for later; the program may now sit idle for hours, so the pages go back to the system.
  malloc_trim(0);
}

}  // namespace

bool HostSessionTask::wait_for(std::chrono::milliseconds limit) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  return state_->done_cv.wait_for(lock, limit, [&] { return state_->done; });
}

HostSessionTask host_session_run(boost::asio::any_io_executor executor, HostSessionConfig config,
                                 HostCallbacks callbacks, HostInbox inbox, HostDeps deps) {
  auto state = std::make_shared<HostSessionTask::State>();
  auto strand = boost::asio::make_strand(executor);
  boost::asio::co_spawn(strand, session_task(strand, std::move(inbox), std::move(config), std::move(callbacks),
                                             std::move(deps)),
                        [state](std::exception_ptr error) { state->finish(error); });
  return HostSessionTask(state);
}

}  // namespace molvex_host
