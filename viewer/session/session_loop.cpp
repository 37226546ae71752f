/*
 * Runs one native session's event loop as a coroutine on one executor. Peer-connection callbacks,
 * a data-channel reader per accepted channel, a one-second ticker, the video thread (through
 * native_video_sink) and post_signal all push into SessionEvents, and handle_event handles each
 * event in turn against Loop and the shared NativeSessionState. Page-bound results go through
 * state.page, RTCP feedback through the peer connection. A Stop event, pushed by
 * NativeSessionHandle's destructor, or a closed queue ends the loop and starts a fixed teardown.
 */
#include "viewer/session/session_loop.hpp"

#include "viewer/session/live_sessions.hpp"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/base64.hpp"
#include "core/base/clock.hpp"
#include "core/base/layout_controls.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/page_flight.hpp"
#include "signal/rtc/ice_candidate.hpp"
#include "viewer/rtcp_feedback.hpp"
#include "viewer/session/latency_log.hpp"
#include "viewer/session/size_reports.hpp"

namespace molvex_viewer {
namespace {

namespace asio = boost::asio;
namespace log = molvex_core::log;
namespace ev = session_event;
constexpr std::string_view kSessionLoopLog = "molvex::native";
using asio::awaitable;
using asio::use_awaitable;

// The sender SSRC written into each NACK and PLI built here.
constexpr std::uint32_t kFeedbackSenderSsrc = 1;
// Only the assembler's copy is capped; the session's rtt_ms keeps the uncapped value.
constexpr std::uint32_t kAssemblerRttCapMs = 10000;

// Touched only by the loop coroutine, so it needs no lock. connected_at runs from the first
// connected state until the first picture and drives check_first_picture.
struct Loop {
  std::shared_ptr<SessionEvents> events;
  std::shared_ptr<NativeSessionState> state;
  RoundTrip rt;
  bool has_track = false;
  std::optional<std::chrono::steady_clock::time_point> connected_at;  // until the first picture
  bool first_picture = false;
  bool page_late_logged = false;
  SizeReports sizes;
  std::uint64_t refused_channels = 0;
};

// Joining threads blocks; do it on a thread of its own and resume the loop afterwards.
// A plain function, not a coroutine: GCC 12 destroys some temporaries of a co_await expression
// twice, so no lambda with captures is built inside one.
awaitable<void> async_run_blocking(const asio::any_io_executor& executor, const std::function<void()>& f) {
  // f runs on a new detached thread, and the completion handler is posted back to the loop's
  // executor, so the awaiting coroutine resumes there and not on that thread.
  return asio::async_initiate<decltype(use_awaitable), void()>(
      [executor, f](auto handler) {
        std::thread([executor, f, handler = std::move(handler)]() mutable {
          f();
          asio::post(executor, std::move(handler));
        }).detach();
      },
      use_awaitable);
}

// Keeps only a weak reference and locks it just for the push, so the ticker never keeps the queue
// alive. It ends once the queue is gone or refuses the push.
awaitable<void> ticker(std::weak_ptr<SessionEvents> weak) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    auto events = weak.lock();
    if (!events || !events->push(ev::Tick{})) co_return;
    // Dropped before the one-second wait, so the queue is not held during it.
    events.reset();
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(use_awaitable);
  }
}

// Bytes and count of one channel's messages the page has not yet run, above which its reader stops
// reading: SCTP's window then closes and the host holds back. The session reads three channels at
// most (kChannelLabels), and their backlogs fit in the page queue's limits together, so nothing is
// dropped while the page has not attached yet.
constexpr std::size_t kPageBacklogBytes = 2u << 20;
constexpr std::size_t kPageBacklogMessages = 1000;
constexpr std::string_view kChannelLabels[] = {"ctrl", "file", "input"};
constexpr std::size_t kChannels = std::size(kChannelLabels);
// 3 channels × 1000 messages = 3000 stays under the 4000 held events.
static_assert(kChannels * kPageBacklogMessages < kMaxQueuedPageEvents);
// 3 × (2 MiB + 256 KiB) = 6.75 MiB stays under the 16 MiB held bytes.
static_assert(kChannels * (kPageBacklogBytes + (256u << 10)) < kMaxQueuedPageBytes);  // plus one largest message
constexpr auto kPageBacklogPoll = std::chrono::milliseconds(20);

// Each hold made here shares this reader's backlog, so the backlog counts exactly the messages
// posted and not yet run by the page (or dropped). ChannelEnd ends the reader without a post;
// ChannelClosed is posted first so the loop can tell the page.
awaitable<void> dc_reader(std::shared_ptr<rtc::DataChannel> channel, std::string label,
                          std::weak_ptr<SessionEvents> weak) {
  auto backlog = std::make_shared<PageBacklog>();
  asio::steady_timer wait(co_await asio::this_coro::executor);
  while (true) {
    // Example: 1000 unrun messages stop reading even if they are small. The check repeats every 20
    // ms and gives up once the queue is gone or closed.
    while (backlog->bytes() > kPageBacklogBytes || backlog->messages() >= kPageBacklogMessages) {
      wait.expires_after(kPageBacklogPoll);
      co_await wait.async_wait(use_awaitable);
      auto events = weak.lock();
      if (!events || events->closed()) co_return;
    }
    rtc::DataChannelEvent event = co_await channel->async_next_event(use_awaitable);
    if (std::holds_alternative<rtc::ChannelEnd>(event)) co_return;
    const bool closed = std::holds_alternative<rtc::ChannelClosed>(event);
    // Counted from here on; if the push below fails, the hold dies with the event and its bytes
    // are uncounted again.
    auto hold = std::make_shared<PageHold>(backlog, rtc::message_weight(event));
    auto events = weak.lock();
    if (!events || !events->push(ev::ChannelMessage{label, std::move(event), std::move(hold)})) co_return;
    if (closed) co_return;
  }
}

// Measuring tools only: moves the analysed latency samples into the session's latency file.
void flush_latency_log(NativeSessionState& s) {
  // Needs both a latency file path and a video pipeline.
  if (!s.latency_log || !s.video) return;
  if (!append_latency_log(*s.latency_log, take_latency_samples(*s.video)))
    log::warn(kSessionLoopLog, "[viewer] 写时延样本失败 {}", *s.latency_log);
}

// The host opens "ctrl", "file" and "input", each once; the page knows no other channel. Any other,
// or a second one of a label already open, is closed unread: each would get a backlog of its own.
bool accept_channel(NativeSessionState& s, const std::shared_ptr<rtc::DataChannel>& channel) {
  const std::string& label = channel->label();
  // Unknown labels are refused before the lock is taken.
  if (std::find(std::begin(kChannelLabels), std::end(kChannelLabels), label) == std::end(kChannelLabels)) return false;
  std::unique_lock lock(s.channels_mutex);
  // try_emplace fails for a label already present, which refuses a second channel of that label; a
  // closed channel's entry is erased in handle_channel_message, so the label can be opened again.
  return s.channels.try_emplace(label, channel).second;
}

void refuse_channel(Loop& loop, rtc::DataChannel& channel) {
  channel.close();
  // The label is stripped of layout controls and clipped to 64 UTF-16 units before it reaches the
  // log.
  const std::string label = molvex_core::clip_utf16(molvex_core::strip_layout_controls(channel.label()), 64);
  // Only the first refusal logs at warn level, and later ones at debug, so a host opening many
  // channels cannot flood the log.
  const auto level = loop.refused_channels++ == 0 ? log::Level::warn : log::Level::debug;
  log::at(level, kSessionLoopLog, "[viewer] 已关闭对方多开的通道 {} {}", label, loop.state->conn_id);
}

// Logs only on the first value or when the source changes, not on every new sample, and passes the
// value on to the assembler when there is video.
void update_rtt(Loop& loop) {
  auto value = choose_rtt(loop.rt);
  if (!value) return;
  NativeSessionState& s = *loop.state;
  const std::uint32_t previous = s.rtt_ms.exchange(value->ms);
  const std::uint32_t previous_source = s.rtt_source.exchange(static_cast<std::uint32_t>(value->source));
  if (previous == 0 || previous_source != static_cast<std::uint32_t>(value->source)) {
    log::info(kSessionLoopLog, "[viewer] 组帧器 RTT {}ms（来源 {}）{}", value->ms,
              value->source == RttSource::ice ? "ICE" : "ctrl ping/pong", s.conn_id);
  }
  if (s.video) s.video->rtt_ms.store(std::min(value->ms, kAssemblerRttCapMs));
}

// The selected pair's round-trip time; the nominated pair when the transport names none.
std::optional<double> selected_pair_rtt(const rtc::StatsReport& report) {
  std::optional<std::string> selected;
  for (const auto& e : report.entries)
    if (e.value("type", "") == "transport" && e.contains("selectedCandidatePairId") &&
        e["selectedCandidatePairId"].is_string())
      selected = e["selectedCandidatePairId"].get<std::string>();
  for (const auto& e : report.entries) {
    if (e.value("type", "") != "candidate-pair") continue;
    const bool match = selected ? e.value("id", "") == *selected : e.value("nominated", false);
    if (!match) continue;
    auto it = e.find("currentRoundTripTime");
    if (it != e.end() && it->is_number()) return it->get<double>();
    return std::nullopt;
  }
  return std::nullopt;
}

void write_feedback(Loop& loop, std::vector<std::uint8_t> packet, std::string_view what) {
  // Takes a copy of the pointer, so the connection stays alive for the duration of the call.
  auto pc = loop.state->pc;
  if (!pc) return;
  // Copied into a string because the callback may run after `what` is gone. A failed send is only
  // logged at debug level.
  std::string name(what);
  pc->async_write_rtcp(std::move(packet), [name](rtc::RtcStatus status) {
    if (status) log::debug(kSessionLoopLog, "[viewer] 发 {} 失败 {}", name, status->text);
  });
}

void report_size(NativeSessionState& s, std::optional<SizeReports::Report> r) {
  // SizeReports returns nothing when a change is held back by its spacing; the tick posts it later
  // through due().
  if (!r) return;
  // coalesced counts the changes in between that were never logged.
  if (r->coalesced == 0) {
    log::info(kSessionLoopLog, "[viewer] 画面尺寸 {}×{} {}", r->size.width, r->size.height, s.conn_id);
  } else {
    log::info(kSessionLoopLog, "[viewer] 画面尺寸 {}×{} {}（此前 {} 次变化未记录）", r->size.width, r->size.height,
              s.conn_id, r->coalesced);
  }
  Json d = Json::object();
  d["width"] = r->size.width;
  d["height"] = r->size.height;
  s.page.emit_or_queue("native:video", std::move(d));
}

void handle_pipeline(Loop& loop, VideoEvent& event) {
  NativeSessionState& s = *loop.state;
  // 0 when there is no video or no packet has set an SSRC.
  const std::uint32_t media_ssrc = s.video ? s.video->last_ssrc.load() : 0;
  if (auto* nack = std::get_if<Nack>(&event)) {
    // The queued-feedback count drops before sending, so the next NACK or PLI can be queued even
    // when nothing goes out because no track exists yet.
    s.queued_feedback->took_nack();
    if (loop.has_track) write_feedback(loop, nack_rtcp(kFeedbackSenderSsrc, media_ssrc, nack->sequences), "NACK");
  } else if (std::holds_alternative<KeyframeRequest>(event)) {
    s.queued_feedback->took_keyframe_request();
    if (loop.has_track) write_feedback(loop, pli_rtcp(kFeedbackSenderSsrc, media_ssrc), "PLI");
  } else if (auto* size = std::get_if<VideoSize>(&event)) {
    // The event stands for every size offered since the last take; the newest is the one pending.
    const VideoSize newest = s.pending_size->take().value_or(*size);
    report_size(s, loop.sizes.changed(newest, std::chrono::steady_clock::now()));
  } else if (std::holds_alternative<FirstFrame>(event)) {
    loop.first_picture = true;
    // Clearing this stops check_first_picture for the rest of the session.
    loop.connected_at.reset();
    log::info(kSessionLoopLog, "[viewer] 第一帧已上屏 {}", s.conn_id);
    s.page.emit_or_queue("native:first-frame", Json::object());
  } else if (auto* fatal = std::get_if<Fatal>(&event)) {
    native_session_fatal(s, fatal->text, fatal->reason);
  }
}

void handle_channel_message(Loop& loop, ev::ChannelMessage& m) {
  NativeSessionState& s = *loop.state;
  if (auto* text = std::get_if<rtc::TextMessage>(&m.event)) {
    std::string decoded = molvex_core::from_code_points(molvex_core::to_code_points(text->text));
    // Only "ctrl" pongs are sampled, and every message, pong or not, still goes to the page.
    if (m.label == "ctrl" && ctrl_pong_sample(loop.rt, decoded, molvex_core::now_unix_ms())) update_rtt(loop);
    Json d = Json::object();
    d["label"] = m.label;
    d["text"] = std::move(decoded);
    // The hold moves with the event, so the channel's backlog stays counted until the page has run
    // it.
    s.page.emit_or_queue("native:dc-msg", std::move(d), std::move(m.hold));
  } else if (auto* bin = std::get_if<rtc::BinaryMessage>(&m.event)) {
    Json d = Json::object();
    d["label"] = m.label;
    // Binary payloads reach the page as base64 under "b64" instead of "text".
    d["b64"] = molvex_core::base64_encode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bin->data.data()), bin->data.size()));
    s.page.emit_or_queue("native:dc-msg", std::move(d), std::move(m.hold));
  } else if (std::holds_alternative<rtc::ChannelClosed>(m.event)) {
    {
      // Erased so that the host can open this label again and have it accepted.
      std::unique_lock lock(s.channels_mutex);
      s.channels.erase(m.label);
    }
    Json d = Json::object();
    d["label"] = m.label;
    s.page.emit_or_queue("native:dc-close", std::move(d));
  }
}

// A connection that shows no picture in time ends, unless pictures are being decoded: then the page
// has not yet put up the place they go (a loaded machine may hold its messages back for many
// seconds). A page that never attaches ends the session after twice the time, saying so.
void check_first_picture(Loop& loop) {
  // Example with a timeout T: at T with nothing decoded the session ends. If frames are decoding
  // and the page is attached, only a warning is given and the watch stops. If decoding goes on
  // without an attached page, a single warning is logged and the session ends at 2T. Checked once
  // per tick, so times are exact only to about a second.
  NativeSessionState& s = *loop.state;
  if (!loop.connected_at) return;
  const auto waited = std::chrono::steady_clock::now() - *loop.connected_at;
  if (waited < s.first_picture_timeout) return;
  const bool decoding = s.video && s.video->stats.snapshot().frames_decoded > 0;
  const bool attached = s.page.attached();
  if (decoding && attached) {
    loop.connected_at.reset();
    log::warn(kSessionLoopLog, "[viewer] 画面已在解码，页面尚未显示画面 {}", s.conn_id);
    return;
  }
  if (decoding && waited < 2 * s.first_picture_timeout) {
    if (!std::exchange(loop.page_late_logged, true))
      log::warn(kSessionLoopLog, "[viewer] 画面已在解码，页面尚未就绪 {}", s.conn_id);
    return;
  }
  loop.connected_at.reset();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
  if (decoding) {
    native_session_fatal(s, "页面未就绪", fmt::format("连接后 {} 秒页面仍未就绪", seconds));
  } else {
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(s.first_picture_timeout).count();
    native_session_fatal(s, fmt::format("连接后 {} 秒没有收到画面", limit),
                         fmt::format("连接后 {} 秒仍没有收到对方的画面", limit));
  }
}

awaitable<void> handle_event(Loop& loop, SessionEvent& event) {
  NativeSessionState& s = *loop.state;
  auto executor = co_await asio::this_coro::executor;
  if (auto* e = std::get_if<ev::PeerState>(&event)) {
    const std::string text(rtc::to_string(e->state));
    log::info(kSessionLoopLog, "[viewer] 原生连接状态 {} {}", text, s.conn_id);
    // Started only once: not after the first picture and not again on a later connected state, so
    // a reconnect does not reset the wait.
    if (e->state == rtc::PeerConnectionState::connected && !loop.first_picture && !loop.connected_at)
      loop.connected_at = std::chrono::steady_clock::now();
    Json d = Json::object();
    d["connectionState"] = text;
    s.page.emit_or_queue("native:state", std::move(d));
  } else if (auto* e = std::get_if<ev::IceState>(&event)) {
    Json d = Json::object();
    d["iceConnectionState"] = std::string(rtc::to_string(e->state));
    s.page.emit_or_queue("native:ice", std::move(d));
  } else if (auto* e = std::get_if<ev::LocalCandidate>(&event)) {
    Json msg = Json::object();
    msg["kind"] = "ice";
    msg["candidate"] = std::move(e->candidate);
    // Local candidates go to the host as {"kind":"ice","candidate":...}, the same shape handled
    // from it below.
    if (s.host.send_signal) s.host.send_signal(std::move(msg));
  } else if (auto* e = std::get_if<ev::DataChannelOpened>(&event)) {
    if (!accept_channel(s, e->channel)) {
      refuse_channel(loop, *e->channel);
      co_return;
    }
    const std::string label = e->channel->label();
    log::info(kSessionLoopLog, "[viewer] 通道 {} 已打开 {}", label, s.conn_id);
    s.page.emit_or_queue("native:dc-open", dc_open_payload(*e->channel));
    // The reader only starts after dc-open is queued, and its messages pass through this same
    // loop, so the page always sees the open before any message.
    asio::co_spawn(executor, dc_reader(e->channel, label, loop.events), asio::detached);
  } else if (auto* e = std::get_if<ev::Track>(&event)) {
    // Only the first track is given to the pipeline; later ones are ignored.
    if (!loop.has_track) {
      loop.has_track = true;
      log::info(kSessionLoopLog, "[viewer] 收到视频轨道 {}", s.conn_id);
      // Taken because teardown moves the pipeline out under this lock.
      std::lock_guard lock(s.pipeline_mutex);
      if (s.pipeline) s.pipeline->attach_track(e->track);
    }
  } else if (auto* e = std::get_if<ev::ChannelMessage>(&event)) {
    handle_channel_message(loop, *e);
  } else if (auto* e = std::get_if<ev::Pipeline>(&event)) {
    handle_pipeline(loop, e->event);
  } else if (auto* e = std::get_if<ev::Signal>(&event)) {
    const Json& m = e->message;
    // Signals other than ICE candidates are ignored here.
    if (m.is_object() && m.contains("kind") && m["kind"] == "ice" && m.contains("candidate")) {
      if (auto c = molvex_signal::rtc::candidate_from_json(m["candidate"])) {
        // Missing fields become "", 0 and "" so the candidate can still be added.
        rtc::IceCandidate candidate{c->candidate, c->sdp_mid.value_or(""), c->sdp_mline_index.value_or(0),
                                    c->username_fragment.value_or("")};
        if (auto error = co_await s.pc->async_add_ice_candidate(candidate, use_awaitable))
          log::debug(kSessionLoopLog, "[viewer] addIceCandidate 失败 {}", error->text);
      }
    }
  } else if (std::holds_alternative<ev::Tick>(event)) {
    // Order per tick: pending size, first-picture check, latency file, then the stats round trip.
    // A stats reading without a usable pair time keeps the previous ice_ms.
    report_size(s, loop.sizes.due(std::chrono::steady_clock::now()));  // a size held back by the spacing
    check_first_picture(loop);
    flush_latency_log(s);
    rtc::StatsReport report = co_await s.pc->async_get_stats(use_awaitable);
    if (auto seconds = selected_pair_rtt(report))
      if (auto ms = ice_rtt_ms(*seconds)) loop.rt.ice_ms = *ms;
    update_rtt(loop);
  }
}

// `live` counts the session until its end line, also when the loop never ran (its frame destroyed).
awaitable<void> event_loop(std::shared_ptr<SessionEvents> events, std::shared_ptr<NativeSessionState> state,
                           std::unique_ptr<LiveSession> live) {
  // Starts with no RTT samples and no track.
  Loop loop{events, state, {}, false};
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, ticker(events), asio::detached);
  while (true) {
    // An empty result means the queue was closed.
    std::optional<SessionEvent> event = co_await events->async_pop(use_awaitable);
    if (!event || std::holds_alternative<ev::Stop>(*event)) break;
    // An exception only loses the event being handled; the loop goes on with the next.
    try {
      co_await handle_event(loop, *event);
    } catch (const std::exception& e) {
      log::warn(kSessionLoopLog, "[viewer] 原生会话事件处理出错 {}：{}", state->conn_id, e.what());
    }
  }
  // Teardown, in this order: nothing more is posted (the readers and the ticker end on their next
  // post); the peer connection closes, which ends the track and every channel reader; the threads
  // stop and are joined; then the end is logged.
  events->close();
  // Emptying the queue destroys the remaining events and with them their holds, so signal and page
  // backlogs are uncounted.
  while (events->try_pop()) {
  }
  if (state->pc) co_await state->pc->async_close(use_awaitable);
  {
    std::unique_lock lock(state->channels_mutex);
    state->channels.clear();
  }
  // Moved out under the lock so that a Track event cannot reach it while it is being released.
  std::unique_ptr<PipelineHandle> pipeline;
  {
    std::lock_guard lock(state->pipeline_mutex);
    pipeline = std::move(state->pipeline);
  }
  if (pipeline) {
    // Boxed in a shared_ptr so the std::function stays copyable while it owns the pipeline;
    // release runs off the loop because it blocks.
    auto box = std::make_shared<std::unique_ptr<PipelineHandle>>(std::move(pipeline));
    const std::function<void()> join = [box] {
      (*box)->release();
      box->reset();
    };
    co_await async_run_blocking(executor, join);
  }
  flush_latency_log(*state);
  if (auto dropped = state->signals_dropped.load())
    log::warn(kSessionLoopLog, "[viewer] 本次会话共丢弃对方积压的信令 {} 条 {}", dropped, state->conn_id);
  log::info(kSessionLoopLog, "[viewer] 原生控制端会话已结束 {}", state->conn_id);
  // Reset only after the end line, so the session counts as live until then.
  live.reset();
}

}  // namespace

VideoEventSink native_video_sink(std::weak_ptr<SessionEvents> events, std::shared_ptr<PendingSize> pending,
                                 std::shared_ptr<QueuedFeedback> feedback) {
  // Runs on the video thread. A size is posted only when pending->offer agrees, at most 8 NACKs
  // wait at once, and a key-frame request is posted only when none is waiting. Anything refused is
  // dropped here.
  return [events = std::move(events), pending = std::move(pending), feedback = std::move(feedback)](VideoEvent e) {
    if (auto* size = std::get_if<VideoSize>(&e); size && !pending->offer(*size)) return;
    if (std::holds_alternative<Nack>(e) && !feedback->offer_nack()) return;
    if (std::holds_alternative<KeyframeRequest>(e) && !feedback->offer_keyframe_request()) return;
    if (auto q = events.lock()) q->push(session_event::Pipeline{std::move(e)});
  };
}

Json dc_open_payload(const rtc::DataChannel& channel) {
  Json d = Json::object();
  d["label"] = channel.label();
  auto id = channel.stream_id();
  // A channel without a stream id gets null, and so does one without max_retransmits below.
  d["id"] = id ? Json(*id) : Json(nullptr);
  d["ordered"] = channel.init().ordered;
  d["maxRetransmits"] = channel.init().max_retransmits ? Json(*channel.init().max_retransmits) : Json(nullptr);
  return d;
}

void start_native_session_loop(const boost::asio::any_io_executor& executor, std::shared_ptr<SessionEvents> events,
                               std::shared_ptr<NativeSessionState> state) {
  auto live = std::make_unique<LiveSession>();
  asio::co_spawn(executor, event_loop(std::move(events), std::move(state), std::move(live)), asio::detached);
}

void native_session_fatal(NativeSessionState& state, const std::string& text, const std::string& reason) {
  // Reported at most once, and never after the handle has stopped the session.
  if (state.stopped.load() || state.fatal_reported.exchange(true)) return;
  log::error(kSessionLoopLog, "[viewer] 原生控制端出错，结束会话 {}：{}", state.conn_id, text);
  if (state.host.on_fatal) state.host.on_fatal(text, reason);
}

NativeSessionHandle::~NativeSessionHandle() {
  // stopped is set before Stop is pushed, so nothing fatal found during teardown reaches on_fatal.
  state_->stopped.store(true);
  events_->push(session_event::Stop{});
}

void NativeSessionHandle::post_signal(Json message) {
  const std::size_t weight = molvex_core::page_message_weight(message);
  // Checked against the signals already queued: over the limits the message is dropped and
  // counted, and only the first drop is logged.
  if (!state_->queued_signals->fits(weight, kQueuedSignalLimits)) {
    if (state_->signals_dropped++ == 0)
      log::warn(kSessionLoopLog, "[viewer] 对方的信令积压超出上限，多出的已丢弃 {}", state_->conn_id);
    return;
  }
  // The hold keeps the weight counted in queued_signals until the event carrying it is destroyed
  // after handling, or when the queue is drained at teardown.
  auto hold = std::make_shared<const molvex_core::InFlightHold>(state_->queued_signals, weight);
  events_->push(session_event::Signal{std::move(message), std::move(hold)});
}

}  // namespace molvex_viewer
