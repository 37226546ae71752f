#pragma once
// The process-wide core: one shared handle over the state behind a single mutex, the channel that
// carries queued UI events to the event pump, and the glue to the signalling client.
//
// Locking rule, followed by every caller: lock, work, flush the queued UI events while still
// holding the lock, unlock. CoreLock does exactly that, so batches enter the pump's channel in the
// order the critical sections ran, and the sink is never called under the lock.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/core_state.hpp"
#include "core/mpsc_queue.hpp"
#include "core/notify_all.hpp"
#include "core/set_once.hpp"
#include "core/signal_shared.hpp"
#include "core/time_source.hpp"
#include "core/ui_event.hpp"

namespace molvex_core {

struct CoreOptions {
  std::filesystem::path data_dir;
  std::string version;
  std::string platform = kPlatform;
  std::optional<std::string> server_override;
  std::shared_ptr<SecretStore> secret_store;
  bool skip_confirm = false;
  // Injected for tests; the real ones are used when empty.
  std::shared_ptr<Clock> clock;
  std::shared_ptr<TimerScheduler> timers;
  SignalTaskStarter signal_task;  // empty: no signalling client runs (the link stays down)
  StoreFs store_fs = real_store_fs();
};

using UiBatch = std::vector<UiEvent>;

struct CoreInner {
  ~CoreInner();

  boost::asio::any_io_executor executor;
  std::filesystem::path data_dir;
  std::shared_ptr<MpscQueue<UiBatch>> events_tx;
  std::shared_ptr<SignalShared> signal;
  std::shared_ptr<MpscQueue<SignalCommand>> signal_cmd_tx;
  std::mutex mutex;
  CoreState state;
  NotifyAll devices_changed;
  SetOnce<std::shared_ptr<const UiSink>> ui_sink;
  std::atomic<bool> publish_scheduled{false};
  std::shared_ptr<TimerScheduler> timers;
  std::shared_ptr<MpscQueue<bool>> secret_ready;  // one item: the secret store's key load ended
};

// Builds the core on the executor's runtime and starts its tasks. Never fails: a bad settings file
// falls back to defaults.
Core core_start(const boost::asio::any_io_executor& executor, CoreOptions options);

// Installs the sink once (a later one is dropped), then schedules a state publish and asks the
// signalling client to connect.
void set_ui_sink(const Core& core, std::shared_ptr<const UiSink> sink);

// Hands the queued events to the pump as one batch; called with the lock held.
void flush_ui_events(CoreInner& core, CoreState& state);

// The locking convention as an object: lock on construction; flush then unlock on destruction.
class CoreLock {
 public:
  explicit CoreLock(const Core& core) : core_(core.get()), lock_(core->mutex) {}
  explicit CoreLock(CoreInner& core) : core_(&core), lock_(core.mutex) {}
  ~CoreLock() { flush_ui_events(*core_, core_->state); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;

  CoreState& state() { return core_->state; }
  CoreState* operator->() { return &core_->state; }
  CoreState& operator*() { return core_->state; }

 private:
  CoreInner* core_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace molvex_core

namespace molvex_core::runtime {
using molvex_core::Core;
}  // namespace molvex_core::runtime
