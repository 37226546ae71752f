/*
 * Delivers the core's queued UI events outside the lock and runs the timers and presence ticks
 * they lead to. The pump task pops one batch per critical section and passes each event to
 * handle_event. Timer requests become one-shot callbacks into timeout_fire, state and device
 * changes trigger a publish, and any other event goes to the shell's sink. Timers and ticks hold
 * only a weak pointer, so they do nothing once the core is gone. Each of them retakes the lock
 * through CoreLock, which flushes any events it queued back into this same pump.
 */
#include "core/event_pump.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/app_state.hpp"
#include "core/base/log.hpp"
#include "core/base/panic.hpp"
#include "core/keyring_unlock.hpp"
#include "core/sessions.hpp"

namespace molvex_core {
namespace {

constexpr std::string_view kEventPumpLog = "molvex_core::runtime";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;  // clang 14 does not deduce aggregates by itself

void handle_event(const Core& core, UiEvent& event) {
  if (auto* timer = std::get_if<ui::Timer>(&event)) {
    // The delay counts from the moment the pump sees the event, not from when it was queued.
    std::weak_ptr<CoreInner> weak = core;
    // The callback captures a weak pointer so that a pending timer never keeps the core alive.
    core->timers->schedule(timer->delay_ms, [weak, kind = timer->kind] {
      if (Core c = weak.lock()) timeout_fire(c, kind);
    });
    return;
  }
  if (std::holds_alternative<ui::StateChanged>(event)) {
    request_state_publish(core);
    return;
  }
  if (std::holds_alternative<ui::DevicesChanged>(event)) {
    core->devices_changed.notify_all();
    request_state_publish(core);
    return;
  }
  const auto* sink = core->ui_sink.get();
  // Checks three levels in turn: the sink is installed, it is non-null, and it has an on_event
  // handler.
  if (!sink || !*sink || !(*sink)->on_event) return;  // before the sink: shell events are lost
  // The event is moved into the sink. guarded turns a failure in the shell's handler into text, so
  // a bad event is logged and the rest of the batch still runs.
  if (auto failure = guarded("界面事件", [&] { (*sink)->on_event(core, std::move(event)); })) {
    log::error(kEventPumpLog, "[main] {}", *failure);
  }
}

void presence_tick(std::weak_ptr<CoreInner> weak) {
  Core core = weak.lock();
  if (!core) return;
  {
    CoreLock lock(core);
    (void)session_send_presence(*lock);
    keyring_watch_look(*core, *lock);
  }
  // The next tick is armed only after the lock scope has ended and this tick's events are flushed.
  // The chain stops when weak no longer locks.
  core->timers->schedule(kPresenceIntervalMs, [weak] { presence_tick(weak); });
}

}  // namespace

boost::asio::awaitable<void> core_event_pump_task(std::weak_ptr<CoreInner> weak,
                                                  std::shared_ptr<MpscQueue<UiBatch>> batches) {
  for (;;) {
    std::optional<UiBatch> batch = co_await batches->async_pop(boost::asio::use_awaitable);
    // An empty pop means the channel was closed, which CoreInner's destructor does.
    if (!batch) co_return;
    Core core = weak.lock();
    if (!core) co_return;
    for (UiEvent& event : *batch) handle_event(core, event);
  }
}

void timeout_fire(const Core& core, const TimerKind& kind) {
  CoreLock lock(core);
  CoreState& state = *lock;
  // Each branch checks its session again, because the timer may fire after the session has moved
  // on or been closed.
  std::visit(Overloaded{
                 [&](const ConnectTimeout& t) {
                   auto i = outgoing_find(state.outgoing, t.conn_id);
                   if (!i || state.outgoing[*i].state != OutgoingState::connecting) return;
                   send_bye(state, t.conn_id, "timeout");
                   outgoing_buffer_msg(state, t.conn_id, Json{{"kind", "connect-error"}, {"reason", "timeout"}});
                   outgoing_close(state, t.conn_id, "timeout", false);
                 },
                 [&](const RequestTimeout& t) {
                   auto i = incoming_find(state.incoming, t.conn_id);
                   if (!i || state.incoming[*i].state >= IncomingState::active) return;
                   incoming_close(state, t.conn_id, "timeout", true);
                 },
                 [&](const ConfirmTimeout& t) { incoming_answer(state, t.conn_id, t.generation, false); },
                 [&](const LockoutEnd&) { push_ui_event(state, ui::StateChanged{}); },
             },
             kind);
}

void core_presence_start(const Core& core) {
  std::weak_ptr<CoreInner> weak = core;
  // Posted rather than called, so the first tick runs from the executor and not inside the
  // caller's stack.
  boost::asio::post(core->executor, [weak] { presence_tick(weak); });
}

}  // namespace molvex_core
