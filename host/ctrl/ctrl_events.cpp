// handle_session_event: what the session's helpers (tasks, worker threads) report back to its loop,
// plus the ctrl channel opening and closing.
#include "host/ctrl/ctrl_message.hpp"
#include "core/base/log.hpp"
#include "host/rate/abr_step.hpp"
#include "host/session/session_loop.hpp"

namespace molvex_host {

namespace {

constexpr std::string_view kCtrlEventsLog = "molvex_host::ctrl";

// Each opening, reopenings included, resends the cursor caps and the display list and moves the
// ping and stats timers two seconds out. on_connected fires only on the first opening.
void ctrl_opened(HostSession& s) {
  molvex_core::log::info(kCtrlEventsLog, "[host] ctrl 通道已打开 {}", s.config.conn_id);
  s.ctrl_open = true;
  send_cursor_caps(s);
  send_displays(s);
  start_cursor_worker_if_needed(s);
  if (!s.ctrl_was_open) {
    s.ctrl_was_open = true;
    s.callbacks.on_connected(s.config.conn_id);
  }
  const SteadyTime now = s.now();
  s.ping_due = now + std::chrono::seconds(2);
  s.stats_due = now + std::chrono::seconds(2);
  // The host-stats baseline is taken only once. host_stats_due stays set afterwards, so a reopened
  // channel keeps counting from the first base.
  if (!s.host_stats_due) {
    s.host_stats_due = now + std::chrono::seconds(10);
    auto snap = pipeline_snapshot(s);
    s.host_stats_base =
        HostSession::HostStatsBase{now, snap.captured, snap.encoded, s.pipeline.rtp_shared->frames_sent.load()};
  }
  // This starts the initial clipboard read only when no poll has been scheduled yet, that is, on
  // the first opening.
  clipboard_on_ctrl_open(s, now);
}

void ctrl_closed(HostSession& s) {
  molvex_core::log::info(kCtrlEventsLog, "[host] ctrl 通道关闭 {}", s.config.conn_id);
  s.ctrl_open = false;
  // ReleaseAll is sent on every close, even a close that comes before any opening.
  send_input_event(s, molvex_input::ReleaseAll{});
  // A close with no earlier opening ends nothing.
  if (!s.ctrl_was_open) return;
  // A transport that failed on our side closes the channel too: that is no close of the peer's.
  const bool failed = s.peer_connection && s.peer_connection->state() == rtc::PeerConnectionState::failed;
  host_session_end(s, failed ? "network-lost" : "peer-closed");
}

boost::asio::awaitable<void> channel_event(HostSession& s, ChannelEventIn in) {
  // Readers are indexed by the tag's numeric value. Their bytes are credited back before the event
  // is handled, so a reader may resume while dispatch_ctrl_text is still awaiting.
  auto& reader = s.readers[static_cast<std::size_t>(in.tag)];
  if (reader) reader->release(in.bytes);
  switch (in.tag) {
    case ChannelTag::ctrl:
      if (std::holds_alternative<rtc::ChannelOpened>(in.event)) {
        ctrl_opened(s);
      } else if (std::holds_alternative<rtc::ChannelClosed>(in.event)) {
        ctrl_closed(s);
      } else if (auto* text = std::get_if<rtc::TextMessage>(&in.event)) {
        co_await dispatch_ctrl_text(s, text->text);
      }
      break;  // binary on ctrl: ignored
    case ChannelTag::file:
      handle_file_event(s, std::move(in.event));
      break;
    case ChannelTag::input:
      if (auto* text = std::get_if<rtc::TextMessage>(&in.event)) {
        auto message = parse_ctrl_message(text->text);
        // On the input channel only "mm" is forwarded, with the flag true. Ctrl kinds without a
        // handler reach the same function with false.
        if (message && (*message)["t"] == "mm") handle_input_message(s, *message, true);
      }
      break;
  }
}

}  // namespace

boost::asio::awaitable<void> handle_session_event(HostSession& s, SessionEvent event) {
  if (auto* in = std::get_if<ChannelEventIn>(&event)) {
    co_await channel_event(s, std::move(*in));
  } else if (auto* sample = std::get_if<CursorSample>(&event)) {
    handle_cursor_sample(s, std::move(*sample));
  } else if (std::holds_alternative<KeyframeRequest>(event)) {
    // Clearing the queued flag lets the next request queue again. The count stops at 4294967295
    // instead of wrapping.
    s.pipeline.keyframe_request_queued->store(false);
    if (s.keyframe_requests < 4294967295u) ++s.keyframe_requests;
    s.pipeline.control->keyframe_requested.exchange(true);
    s.pipeline.control->wake();
  } else if (auto* toast = std::get_if<ToastRequest>(&event)) {
    send_toast(s, toast->text);
  } else if (auto* result = std::get_if<FileWriterResult>(&event)) {
    handle_file_writer(s, std::move(*result));
  } else if (auto* read = std::get_if<ClipboardRead>(&event)) {
    handle_clipboard_read(s, std::move(*read));
  }
}

}  // namespace molvex_host
