/*
 * Runs the signalling client as one coroutine on a strand. ClientTask loops over connection
 * attempts: each opens a WebSocket link, registers, exchanges frames and heartbeats, then backs
 * off, stops or restarts depending on how the run ended. Every input arrives on a single inbox,
 * tagged with the generation counter gen_, which each attempt and each backoff wait bumps, so
 * events of earlier generations are dropped by comparison. Status, errors, the ICE list and the
 * outgoing queue are published through SignalShared under its mutexes.
 */
#include "signal/client/signal_client.hpp"

#include <deque>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/base/log.hpp"
#include "signal/client/await_tuple.hpp"
#include "signal/client/client_inbox.hpp"
#include "signal/client/connection_policy.hpp"
#include "signal/client/link_limits.hpp"
#include "signal/client/server_text.hpp"
#include "signal/http_url.hpp"

namespace molvex_signal {

namespace asio = boost::asio;
using molvex_core::Json;
using molvex_core::MpscQueue;
using molvex_core::SignalCommand;
using molvex_core::SignalEvent;
using molvex_core::SignalShared;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLog = "molvex_signal";
constexpr std::uint64_t kMaxTimerMs = std::uint64_t{1} << 40;  // ~35 years: beyond the clock's range

// How one run_once ended: retry backs off and tries again, and stop goes idle until a new command.
// Restart tries again at once with the initial backoff, and kicked goes idle with a message.
enum class RunEnd { retry, stop, restart, kicked };

// Waits on the timer and then sends one ice-refresh request. The timer is also held in refresh_,
// so a newer list or the end of the run can cancel it.
asio::awaitable<void> ice_refresh_task(std::shared_ptr<SignalShared> shared, std::shared_ptr<asio::steady_timer> timer) {
  auto [ec] = co_await timer->async_wait(kTuple);
  if (ec) co_return;  // aborted: a newer list re-armed it, or the run ended
  Json message = Json::object();
  message["type"] = "ice-refresh";
  if (!molvex_core::signal_send(*shared, message))
    molvex_core::log::warn(kLog, "[signaling] 续期 TURN 凭证失败：未连接（重连注册后会自动刷新）");
}

// Completion handler of open_ws_link. A thrown exception becomes a failed OpenResult with an
// internal-error text, so the task still gets an Opened event for this gen.
struct OpenedHandler {
  std::shared_ptr<ClientInbox> inbox;
  std::uint64_t gen;
  std::shared_ptr<asio::cancellation_signal> keep;  // the slot this handler is bound to
  void operator()(std::exception_ptr error, OpenResult result) {
    if (error) {
      result = OpenResult{};
      result.error = "内部错误";
    }
    inbox->push(ClientEvent(client_event::Opened{gen, std::move(result)}));
  }
};

class ClientTask {
 public:
  ClientTask(std::shared_ptr<SignalShared> shared, std::shared_ptr<MpscQueue<SignalCommand>> commands,
             SignalClientOptions options, asio::any_io_executor executor)
      : shared_(std::move(shared)),
        commands_(std::move(commands)),
        options_(std::move(options)),
        executor_(std::move(executor)),
        backoff_ms_(options_.timing.backoff_initial_ms) {}
  // Closing the inbox makes later pushes fail, so each forwarder returns at its next push.
  ~ClientTask() { inbox_->close(); }

  asio::awaitable<void> run() {
    // The command forwarder lives for the whole task. When the channel closes, its guard closes
    // the inbox, which is how run() eventually ends.
    asio::co_spawn(executor_, forward_commands(commands_, inbox_), asio::detached);
    for (;;) {
      // Idle: only connect or reconnect starts a run. A disconnect while idle is ignored.
      if (!wanted_) {
        std::optional<SignalCommand> command = co_await next_command();
        if (!command) co_return;
        if (*command == SignalCommand::disconnect) continue;
        wanted_ = true;
        backoff_ms_ = options_.timing.backoff_initial_ms;
      }
      RunEnd end = co_await run_once();
      // However the run ended, the outgoing queue is unpublished and any pending ICE refresh is
      // cancelled before the next step.
      end_run();
      switch (end) {
        case RunEnd::retry: {
          // The time of the next attempt goes out with the failure, so the page can show both.
          const std::uint64_t wait_ms = take_backoff_ms();
          set_status(false, last_error(), wall_ms() + wait_ms);
          // The time stays once it has passed: the page then knows an attempt is under way.
          if (!co_await backoff_wait(wait_ms)) co_return;
          break;
        }
        case RunEnd::stop:
          set_status(false, std::nullopt);
          wanted_ = false;
          break;
        // Restart goes straight into the next attempt, with no backoff wait.
        case RunEnd::restart:
          backoff_ms_ = options_.timing.backoff_initial_ms;
          set_status(false, std::nullopt);
          break;
        case RunEnd::kicked:
          set_status(false, std::string("本机 ID 已在其他地方登录"));
          wanted_ = false;
          break;
      }
    }
  }

 private:
  // Replays the commands held back by drain before reading the inbox, keeping their arrival order.
  asio::awaitable<ClientEvent> next() {
    if (!deferred_.empty()) {
      ClientEvent e = std::move(deferred_.front());
      deferred_.pop_front();
      co_return e;
    }
    co_return co_await pop_inbox();
  }

  // The inbox closes only with the command channel: report it as such.
  asio::awaitable<ClientEvent> pop_inbox() {
    std::optional<ClientEvent> e = co_await inbox_->async_pop(asio::use_awaitable);
    if (!e) co_return ClientEvent(client_event::Command{std::nullopt});
    co_return std::move(*e);
  }

  // The next command, dropping everything else; nothing once the channel is closed.
  asio::awaitable<std::optional<SignalCommand>> next_command() {
    // Everything that is not a command (stale timers, frames, Opened results) is discarded while
    // idle.
    while (!commands_closed_) {
      ClientEvent e = co_await next();
      if (auto* c = std::get_if<client_event::Command>(&e)) {
        if (!c->command) commands_closed_ = true;
        co_return c->command;
      }
    }
    co_return std::nullopt;
  }

  // A closed channel ends like a disconnect, as stop. run() then finds commands_closed_ set on its
  // next command read and returns.
  RunEnd end_for_command(std::optional<SignalCommand> command) {
    if (!command) commands_closed_ = true;
    if (command == SignalCommand::connect || command == SignalCommand::reconnect) return RunEnd::restart;
    return RunEnd::stop;
  }

  // The next backoff wait in ms; the backoff itself doubles for the one after.
  std::uint64_t take_backoff_ms() {
    // options_.jitter, when set, replaces the wall clock. Example with initial 1000 and max 30000:
    // successive bases are 1000, 2000, 4000, 8000, 16000, then 30000 every time, each scaled by
    // 0.8 to 1.2.
    const std::uint64_t jitter = options_.jitter ? options_.jitter() : wall_clock_jitter();
    const std::uint64_t wait_ms = backoff_wait_ms(backoff_ms_, jitter);
    backoff_ms_ = next_backoff_ms(backoff_ms_, options_.timing.backoff_max_ms);
    return wait_ms;
  }

  static std::uint64_t wall_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // Clamped to 0 so a clock before the epoch does not wrap to a huge time.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  }

  // False when the task must end (the command channel closed).
  asio::awaitable<bool> backoff_wait(std::uint64_t wait_ms) {
    if (commands_closed_) co_return false;
    if (options_.on_backoff_wait) options_.on_backoff_wait(wait_ms);
    // A fresh gen makes earlier timers and frames stale, so only this wait's own timer ends it.
    const std::uint64_t gen = ++gen_;
    auto timer = start_timer(executor_, inbox_, gen, TimerKind::backoff,
                             Clock::now() + std::chrono::milliseconds(std::min(wait_ms, kMaxTimerMs)));
    for (;;) {
      ClientEvent e = co_await next();
      if (auto* t = std::get_if<client_event::Timer>(&e); t && t->gen == gen) co_return true;
      auto* c = std::get_if<client_event::Command>(&e);
      // Other events (old timers, frames, Opened results) are dropped while waiting.
      if (!c) continue;
      if (!c->command) {
        commands_closed_ = true;
        co_return false;
      }
      switch (*c->command) {
        case SignalCommand::connect:
          continue;  // already wanted: keep waiting on the same timer
        case SignalCommand::disconnect:
          set_status(false, std::nullopt);
          wanted_ = false;
          // Both disconnect and reconnect return true, so run() continues its loop. With wanted_
          // cleared it waits for a command; after a reconnect it starts at once with the reset
          // backoff.
          co_return true;
        case SignalCommand::reconnect:
          backoff_ms_ = options_.timing.backoff_initial_ms;
          set_status(false, std::nullopt);
          co_return true;
      }
    }
  }

  asio::awaitable<RunEnd> run_once() {
    // The URL is read again at every attempt, so a changed setting applies on the next try. shown
    // masks the userinfo for logs.
    const std::string url = shared_->server_url ? shared_->server_url() : std::string();
    const std::string shown = mask_url_userinfo(url);
    std::optional<ServerUrl> parsed = parse_server_url(url);
    if (!parsed) {
      molvex_core::log::warn(kLog, "[signaling] 服务器地址无效 {}", shown);
      store_error("服务器地址无效", std::string("地址应为 ws:// 或 wss:// 开头，并带有主机名"));
      co_return RunEnd::retry;
    }
    std::string host = parsed->host;
    std::optional<ProxyEndpoint> proxy = co_await probe_proxy(host, options_.detect_proxy);
    // Example with a proxy and last_route_ none: 0 failures picks the proxy, 1 goes direct, 2 the
    // proxy again. A success clears the count, so the working route is kept.
    const bool direct = use_direct_route(proxy.has_value(), last_route_, route_failures_);
    const std::string label = !proxy ? std::string("直连")
                              : direct ? std::string("直连（不经系统代理）")
                                       : fmt::format("经系统代理 {}:{}", proxy->host, proxy->port);

    OpenRequest request;
    request.url = *parsed;
    if (!direct) request.proxy = proxy;
    request.limits = options_.limits;
    request.tls_context = options_.tls_context;
    auto control = std::make_shared<AttemptControl>();
    auto cancel = std::make_shared<asio::cancellation_signal>();
    // The attempt and its limit timer share this gen, so a late Opened from an abandoned attempt
    // carries an old gen and is ignored.
    const std::uint64_t gen = ++gen_;
    asio::co_spawn(executor_, open_ws_link(std::move(request), control),
                   asio::bind_cancellation_slot(cancel->slot(), OpenedHandler{inbox_, gen, cancel}));
    auto limit = start_timer(executor_, inbox_, gen, TimerKind::attempt, Clock::now() + options_.timing.attempt_limit);
    // Abandoning cancels the spawned open through its slot and aborts the attempt control. Any
    // Opened it still pushes carries an old gen.
    auto abandon = [&] {
      cancel->emit(asio::cancellation_type::terminal);
      control->abort();
    };

    OpenResult result;
    for (;;) {
      ClientEvent e = co_await next();
      if (auto* o = std::get_if<client_event::Opened>(&e); o && o->gen == gen) {
        result = std::move(o->result);
        break;
      }
      if (auto* t = std::get_if<client_event::Timer>(&e); t && t->gen == gen) {
        abandon();
        molvex_core::log::warn(kLog, "[signaling] 连接超时 {}（{}）", shown, label);
        ++route_failures_;
        if (!shared_->connected.load()) {
          store_error("无法连接信令服务器",
                      fmt::format("连接超时（{} 秒内没有连上）", options_.timing.attempt_limit.count() / 1000));
        }
        co_return RunEnd::retry;
      }
      // Any command abandons the attempt, even another connect. Connect and reconnect restart it;
      // disconnect or a closed channel stops it.
      if (auto* c = std::get_if<client_event::Command>(&e)) {
        abandon();
        co_return end_for_command(c->command);
      }
    }
    // The attempt timer shares its gen with the connection that follows. Without this cancel, its
    // expiry would be taken there as a heartbeat tick.
    limit->cancel();
    // No link means the open failed. url_error chooses the bad-address text over the
    // connection-failure text.
    if (!result.link) {
      molvex_core::log::warn(kLog, "[signaling] 连接失败 {}（{}{}）{}", shown, label,
                             result.peer.empty() ? std::string() : " " + result.peer, result.error);
      ++route_failures_;
      store_error(result.url_error ? "服务器地址无效" : "无法连接信令服务器", failure_detail(result));
      co_return RunEnd::retry;
    }
    molvex_core::log::info(kLog, "[signaling] 已连接 {}（{}）", shown, label);
    // A success remembers the route and clears the failure count, so the next attempt prefers the
    // same route.
    last_route_ = direct ? Route::direct : Route::proxy;
    route_failures_ = 0;
    co_return co_await connected(result.link, gen, shown);
  }

  asio::awaitable<RunEnd> connected(std::shared_ptr<WsLink> link, std::uint64_t gen, std::string shown) {
    // The queue is published under outgoing_mutex before send_register runs; clear_outgoing
    // withdraws it when the connection ends.
    auto queue = std::make_shared<MpscQueue<std::string>>();
    CloseOnExit<MpscQueue<std::string>> close_queue{queue};  // also when the runtime drops this frame
    {
      std::lock_guard lock(shared_->outgoing_mutex);
      shared_->outgoing_tx = queue;
    }
    // Silence is counted from the moment of connecting, so the first check does not see the
    // previous connection's last frame.
    last_rx_ = Clock::now();
    send_register();
    asio::co_spawn(executor_, read_frames(link, inbox_, gen), asio::detached);
    asio::co_spawn(executor_, forward_outgoing(queue, inbox_, gen), asio::detached);
    // Ticks are scheduled from due rather than from when a tick was handled, so slow handling does
    // not push later ticks back.
    Clock::time_point due = Clock::now() + options_.timing.heartbeat;
    auto heartbeat = start_timer(executor_, inbox_, gen, TimerKind::heartbeat, due);
    auto registration = start_timer(executor_, inbox_, gen, TimerKind::registration,
                                    Clock::now() + options_.timing.register_limit);

    RunEnd end = RunEnd::retry;
    for (bool running = true; running;) {
      ClientEvent e = co_await next();
      if (auto* o = std::get_if<client_event::Outgoing>(&e); o && o->gen == gen) {
        if (!o->text) continue;
        boost::system::error_code ec = co_await link->write_text(std::move(*o->text));
        // A failed write is only logged, and the connection carries on.
        if (ec) molvex_core::log::warn(kLog, "[signaling] 发送失败 {}", ec.message());
      } else if (auto* in = std::get_if<client_event::Incoming>(&e); in && in->gen == gen) {
        switch (in->item.kind) {
          case WsItem::Kind::message:
            switch (handle_text(in->item.text)) {
              case TextOutcome::keep:
                break;
              case TextOutcome::kicked:
                co_await close_with_limit(link);
                end = RunEnd::kicked;
                running = false;
                break;
              case TextOutcome::bad_register:
                // Nothing of it is stored; try again later, as after any failed connection.
                store_error("服务器返回的注册信息无效", std::string("设备 ID 或密钥格式不对，可能不是本程序的信令服务器"));
                clear_outgoing();
                co_await close_with_limit(link);
                end = RunEnd::retry;
                running = false;
                break;
            }
            break;
          case WsItem::Kind::closed:
          case WsItem::Kind::ended:
            // Whether the shared state shows connected decides between a normal disconnect and an
            // error stored for the page.
            if (shared_->connected.load()) {
              molvex_core::log::info(kLog, "[signaling] 连接断开");
            } else {
              molvex_core::log::warn(kLog, "[signaling] 注册前连接被关闭 {}", shown);
              store_error("无法连接信令服务器", std::string("服务器在注册完成前关闭了连接"));
            }
            if (in->item.kind == WsItem::Kind::ended) co_await close_with_limit(link);
            running = false;
            break;
        }
      } else if (auto* t = std::get_if<client_event::Timer>(&e); t && t->gen == gen && t->kind == TimerKind::registration) {
        if (shared_->connected.load()) continue;
        molvex_core::log::warn(kLog, "[signaling] 服务器没有响应注册 {}", shown);
        ++route_failures_;
        store_error("信令服务器没有响应",
                    fmt::format("已连上服务器，但 {} 秒内没有完成注册", options_.timing.register_limit.count() / 1000));
        clear_outgoing();
        co_await close_with_limit(link);
        running = false;
      } else if (auto* t = std::get_if<client_event::Timer>(&e); t && t->gen == gen) {
        // Every tick checks silence first. If nothing counted as a sign of life arrived within
        // silence_limit, the link is closed and the run retries; otherwise a ping goes out.
        if (Clock::now() - last_rx_ > options_.timing.silence_limit) {
          molvex_core::log::warn(kLog, "[signaling] 心跳超时，重连");
          clear_outgoing();
          set_status(false, std::nullopt);
          co_await close_with_limit(link);
          running = false;
        } else {
          Json ping = Json::object();
          ping["type"] = "ping";
          (void)molvex_core::signal_send(*shared_, ping);
          due += options_.timing.heartbeat;
          heartbeat = start_timer(executor_, inbox_, gen, TimerKind::heartbeat, due);
        }
      } else if (auto* c = std::get_if<client_event::Command>(&e)) {
        // A command first drains what was already queued, so texts sent before a disconnect still
        // go out.
        end = end_for_command(c->command);
        co_await drain(link, queue, gen);
        running = false;
      }
    }
    // Cleanup on every exit: the timers are cancelled, the queue is closed and unpublished, and
    // the socket is shut.
    heartbeat->cancel();
    registration->cancel();
    queue->close();
    clear_outgoing();
    link->shut();  // ends the reader
    co_return end;
  }

  // Sends what was queued before the command, then closes. Commands arriving meanwhile wait.
  asio::awaitable<void> drain(std::shared_ptr<WsLink> link, std::shared_ptr<MpscQueue<std::string>> queue,
                              std::uint64_t gen) {
    queue->close();  // the forwarder hands over what is left, then reports the end
    bool stalled = false;
    for (;;) {
      // pop_inbox, not next(): deferred commands must stay queued here, or this loop would pop
      // them straight back.
      ClientEvent e = co_await pop_inbox();
      if (auto* o = std::get_if<client_event::Outgoing>(&e); o && o->gen == gen) {
        // The forwarder's end marker: everything queued before the close has been handed over.
        if (!o->text) break;
        // A write that outlived its limit leaves the stream shut: the rest cannot go out either.
        if (!stalled) stalled = !co_await send_with_limit(link, std::move(*o->text));
      } else if (auto* c = std::get_if<client_event::Command>(&e)) {
        const bool closed = !c->command;
        deferred_.push_back(std::move(e));
        if (closed && inbox_->closed()) break;  // nothing more can arrive
      }
    }
    co_await close_with_limit(link);
  }

  asio::awaitable<bool> send_with_limit(std::shared_ptr<WsLink> link, std::string text) {
    co_return co_await send_within(executor_, options_.timing.drain_send_limit, std::move(link), std::move(text));
  }

  asio::awaitable<void> close_with_limit(std::shared_ptr<WsLink> link) {
    co_await close_within(executor_, options_.timing.close_limit, std::move(link));
  }

  enum class TextOutcome { keep, kicked, bad_register };

  // Applies what read_server_text made of a frame.
  TextOutcome handle_text(const std::string& text) {
    // Dropped frames return before last_rx_ is updated, so malformed input does not count as a
    // sign of life.
    ServerText read = read_server_text(text, options_.timing.ice_refresh_min_ms);
    if (std::holds_alternative<server_text::Dropped>(read)) return TextOutcome::keep;
    last_rx_ = Clock::now();
    if (auto* r = std::get_if<server_text::Registered>(&read)) {
      molvex_core::signal_event::Registered registered{std::move(r->device_id), std::move(r->device_key)};
      apply_ice_servers(std::move(r->ice));
      // Within a connection, only a completed registration resets the backoff, not the socket
      // connect alone.
      backoff_ms_ = options_.timing.backoff_initial_ms;
      emit(SignalEvent(std::move(registered)));
      set_status(true, std::nullopt);
      return TextOutcome::keep;
    }
    if (std::holds_alternative<server_text::BadRegister>(read)) {
      molvex_core::log::error(kLog, "[signaling] 服务器返回的注册信息无效（设备 ID 或密钥格式不对），稍后重连");
      return TextOutcome::bad_register;
    }
    if (auto* i = std::get_if<server_text::IceServers>(&read)) {
      apply_ice_servers(std::move(i->ice));
      return TextOutcome::keep;
    }
    if (auto* f = std::get_if<server_text::Forward>(&read)) {
      if (f->kicked) molvex_core::log::warn(kLog, "[signaling] 被踢下线：同一 ID 在其他地方上线");
      emit(SignalEvent(molvex_core::signal_event::Message{std::move(f->message)}));
      return f->kicked ? TextOutcome::kicked : TextOutcome::keep;
    }
    return TextOutcome::keep;  // "pong"
  }

  void apply_ice_servers(std::optional<IceUpdate> update) {
    if (!update) return;
    {
      std::lock_guard lock(shared_->ice_mutex);
      shared_->ice_list = std::move(update->list);
    }
    // Any earlier refresh is cancelled even when the new message gives no delay, so a refresh
    // never fires for a replaced list.
    abort_refresh();
    if (!update->refresh_ms) return;
    // Example: iceTtl 600 gives a 300000 ms timer when ice_refresh_min_ms is smaller. The cap only
    // matters for values beyond the clock's range.
    refresh_ = std::make_shared<asio::steady_timer>(executor_, std::chrono::milliseconds(std::min(*update->refresh_ms, kMaxTimerMs)));
    asio::co_spawn(executor_, ice_refresh_task(shared_, refresh_), asio::detached);
  }

  void abort_refresh() {
    if (refresh_) refresh_->cancel();
    refresh_.reset();
  }

  void send_register() {
    molvex_core::RegisterInfo info = shared_->register_info ? shared_->register_info() : molvex_core::RegisterInfo{};
    Json message = Json::object();
    message["type"] = "register";
    message["name"] = info.name;
    message["platform"] = info.platform;
    message["version"] = info.version;
    // Both parts or neither: an ID without its key, or an empty one, sends no identity.
    if (info.device_id && info.device_key && !info.device_id->empty() && !info.device_key->empty()) {
      message["deviceId"] = *info.device_id;
      message["deviceKey"] = *info.device_key;
    }
    (void)molvex_core::signal_send(*shared_, message);
  }

  void end_run() {
    clear_outgoing();
    abort_refresh();
  }

  void clear_outgoing() {
    std::lock_guard lock(shared_->outgoing_mutex);
    shared_->outgoing_tx.reset();
  }

  void store_error(std::string text, std::optional<std::string> detail) {
    std::lock_guard lock(shared_->last_error_mutex);
    shared_->last_error = std::move(text);
    shared_->last_error_detail = std::move(detail);
  }

  std::optional<std::string> last_error() {
    std::lock_guard lock(shared_->last_error_mutex);
    return shared_->last_error;
  }

  void set_status(bool connected, std::optional<std::string> error, std::uint64_t retry_at_ms = 0) {
    molvex_core::signal_set_status(*shared_, connected, std::move(error), retry_at_ms);
  }

  void emit(SignalEvent event) {
    if (shared_->event_tx) (void)shared_->event_tx->push(std::move(event));  // a closed loop is ignored
  }

  std::shared_ptr<SignalShared> shared_;
  std::shared_ptr<MpscQueue<SignalCommand>> commands_;
  SignalClientOptions options_;
  asio::any_io_executor executor_;
  std::shared_ptr<ClientInbox> inbox_ = std::make_shared<ClientInbox>();
  std::deque<ClientEvent> deferred_;  // commands that arrived during a drain, in order
  bool commands_closed_ = false;

  // The current backoff base. It is reset to backoff_initial_ms on a start, a restart, a reconnect
  // or a completed registration.
  std::uint64_t backoff_ms_;
  // True while the client should keep connecting; cleared by stop, kicked, or a disconnect during
  // a backoff wait.
  bool wanted_ = false;
  std::shared_ptr<asio::steady_timer> refresh_;
  // Failures since the last successful connect; its parity picks the route.
  std::uint32_t route_failures_ = 0;
  Route last_route_ = Route::none;
  // Bumped for each attempt and each backoff wait; a connection keeps its attempt's value.
  std::uint64_t gen_ = 0;
  // When the last frame that counted as a sign of life arrived; read by the heartbeat tick.
  Clock::time_point last_rx_{};
};

}  // namespace

asio::awaitable<void> signal_client_task(std::shared_ptr<SignalShared> shared,
                                         std::shared_ptr<MpscQueue<SignalCommand>> commands,
                                         SignalClientOptions options) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The task lives in this frame. When run() returns or the frame is destroyed, ~ClientTask closes
  // the inbox.
  auto task = std::make_shared<ClientTask>(std::move(shared), std::move(commands), std::move(options), executor);
  co_await task->run();
}

molvex_core::SignalTaskStarter signal_task_starter(SignalClientOptions options) {
  return [options](const asio::any_io_executor& executor, std::shared_ptr<SignalShared> shared,
                   std::shared_ptr<MpscQueue<SignalCommand>> commands) {
    // The task's forwarders and timers all use this strand's executor, so none of them run
    // concurrently with the task.
    asio::any_io_executor strand = asio::make_strand(executor);
    asio::co_spawn(strand, signal_client_task(std::move(shared), std::move(commands), options), asio::detached);
  };
}

}  // namespace molvex_signal
