#include "core/core.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/app_state.hpp"
#include "core/event_pump.hpp"
#include "core/fixed_password.hpp"
#include "core/keyring_unlock.hpp"
#include "core/sessions.hpp"
#include "core/signal_loop.hpp"

namespace molvex_core {
namespace {

using WeakCell = SetOnce<std::weak_ptr<CoreInner>>;

std::function<std::string()> make_server_url_provider(std::shared_ptr<WeakCell> cell,
                                                      std::optional<std::string> server_override) {
  return [cell, server_override]() -> std::string {
    if (server_override) return *server_override;
    if (const auto* weak = cell->get()) {
      if (Core core = weak->lock()) {
        CoreLock lock(core);
        return lock->store.config.server_url;
      }
    }
    return kDefaultServerUrl;
  };
}

std::function<RegisterInfo()> make_register_info_provider(std::shared_ptr<WeakCell> cell) {
  return [cell]() -> RegisterInfo {
    RegisterInfo info;
    if (const auto* weak = cell->get()) {
      if (Core core = weak->lock()) {
        CoreLock lock(core);
        const Config& c = lock->store.config;
        info.name = c.device_name;
        info.platform = lock->platform;
        info.version = lock->version;
        info.device_id = c.device_id;
        info.device_key = c.device_key;
      }
    }
    return info;
  };
}

// Runs each time a key load of the secret store has ended (in whatever way): at start and on each
// later look at a keyring that kept the fixed password closed. Only then is sealing and opening the
// fixed password worth trying, and it no longer waits on the store under the lock.
boost::asio::awaitable<void> secret_store_ready_task(std::weak_ptr<CoreInner> weak,
                                                     std::shared_ptr<MpscQueue<bool>> ready) {
  for (;;) {
    std::optional<bool> got = co_await ready->async_pop(boost::asio::use_awaitable);
    if (!got) co_return;
    Core core = weak.lock();
    if (!core) co_return;
    CoreLock lock(core);
    keyring_state_refresh(*lock);
  }
}

}  // namespace

CoreInner::~CoreInner() {
  // Lets the pump and the signal loop see their channels close and end.
  if (events_tx) events_tx->close();
  if (signal_cmd_tx) signal_cmd_tx->close();
  if (signal && signal->event_tx) signal->event_tx->close();
  if (secret_ready) secret_ready->close();
}

Core core_start(const boost::asio::any_io_executor& executor, CoreOptions options) {
  Store store = store_load(options.data_dir, std::move(options.store_fs));
  if (options.secret_store) store.secret_store = std::move(options.secret_store);
  // Read before any task can take the lock. A "plain:" password needs a key made if none exists.
  const std::shared_ptr<SecretStore> secret_store = store.secret_store;
  const bool create_key = !vault_decode_plain(store.config.fixed_password).empty();

  auto link_cell = std::make_shared<SignalCell>();
  std::shared_ptr<Clock> clock = options.clock ? options.clock : std::make_shared<SystemClock>();
  std::shared_ptr<TimerScheduler> timers =
      options.timers ? options.timers : std::make_shared<AsioTimerScheduler>(executor);

  auto events = std::make_shared<MpscQueue<UiBatch>>();
  auto commands = std::make_shared<MpscQueue<SignalCommand>>();
  auto signal_events = std::make_shared<MpscQueue<SignalEvent>>();

  auto weak_cell = std::make_shared<WeakCell>();
  auto signal = std::make_shared<SignalShared>();
  signal->event_tx = signal_events;
  signal->server_url = make_server_url_provider(weak_cell, options.server_override);
  signal->register_info = make_register_info_provider(weak_cell);
  if (options.signal_task) options.signal_task(executor, signal, commands);
  link_cell->set(signal);

  auto core = std::make_shared<CoreInner>();
  core->executor = executor;
  core->data_dir = options.data_dir;
  core->events_tx = events;
  core->signal = signal;
  core->signal_cmd_tx = commands;
  core->timers = std::move(timers);
  core->secret_ready = std::make_shared<MpscQueue<bool>>();

  CoreState& state = core->state;
  state.store = std::move(store);
  state.platform = options.platform;
  state.skip_confirm = options.skip_confirm;
  state.signal_link = make_signal_link(link_cell);
  state.clock = std::move(clock);
  state.version = options.version;
  state.server_override = options.server_override;

  weak_cell->set(core);

  std::weak_ptr<CoreInner> weak = core;
  boost::asio::co_spawn(executor, core_event_pump_task(weak, events), boost::asio::detached);
  boost::asio::co_spawn(executor, core_signal_event_task(weak, signal_events), boost::asio::detached);
  // The key is loaded off this thread.
  boost::asio::co_spawn(executor, secret_store_ready_task(weak, core->secret_ready), boost::asio::detached);
  // Never asks the user: a locked keyring stays locked until the user asks us to unlock it.
  secret_store->warm_up(create_key, [ready = core->secret_ready] { (void)ready->push(true); });
  core_presence_start(core);
  return core;
}

void set_ui_sink(const Core& core, std::shared_ptr<const UiSink> sink) {
  core->ui_sink.set(std::move(sink));
  request_state_publish(core);
  (void)core->signal_cmd_tx->push(SignalCommand::connect);
}

void flush_ui_events(CoreInner& core, CoreState& state) {
  if (state.pending_events.empty()) return;
  UiBatch batch;
  batch.swap(state.pending_events);
  (void)core.events_tx->push(std::move(batch));  // a closed pump drops it
}

}  // namespace molvex_core
