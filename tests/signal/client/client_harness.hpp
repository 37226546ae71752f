#pragma once
// One signalling connection task on a small runtime, with its shared state, command channel and
// collected events; bounded waits on what it reports.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "core/signal_shared.hpp"
#include "signal/client/signal_client.hpp"

namespace molvex_signal::testing {

using namespace std::chrono_literals;
using molvex_core::Json;
using molvex_core::SignalCommand;
using molvex_core::SignalEvent;

// Short durations so the state table runs in milliseconds.
inline SignalTiming quick_timing() {
  SignalTiming t;
  t.attempt_limit = 3000ms;
  t.heartbeat = 100ms;
  // Beyond the registration's limit, as the program's own 45 s are beyond its 10 s: a registration
  // that a loaded machine makes slow fails as a registration, never as a silent server.
  t.silence_limit = 2500ms;
  t.register_limit = 2000ms;
  t.drain_send_limit = 1000ms;
  t.close_limit = 500ms;
  t.backoff_initial_ms = 20;
  t.backoff_max_ms = 80;
  t.ice_refresh_min_ms = 50;
  return t;
}

class ClientHarness {
 public:
  explicit ClientHarness(std::string url) : url_(std::move(url)) {
    shared->event_tx = events_;
    shared->server_url = [this] {
      std::lock_guard lock(mutex_);
      return url_;
    };
    shared->register_info = [this] {
      std::lock_guard lock(mutex_);
      return info_;
    };
    info_.name = "测试机";
    info_.platform = "linux";
    info_.version = "0.2.3 Corvin";
  }
  // The runtime stops first: the task's callbacks read the members below.
  ~ClientHarness() {
    commands_->close();
    // Lets the task see the closed channel and end before the runtime drops its frames.
    for (int i = 0; i < 400 && shared.use_count() > 1; ++i) std::this_thread::sleep_for(5ms);
    runtime_.reset();
  }

  void start(SignalClientOptions options = {}) {
    // No system proxy unless a test brings its own: the real detection asks the desktop settings
    // through a subprocess on every attempt, which a loaded machine makes slower than the timings
    // under test, and the machine's own proxy settings must not decide a test.
    if (!options.detect_proxy) options.detect_proxy = [](const std::string&) { return std::optional<ProxyEndpoint>(); };
    auto backoffs = backoffs_;
    auto mutex = backoff_mutex_;
    auto observer = options.on_backoff_wait;
    options.on_backoff_wait = [backoffs, mutex, observer](std::uint64_t ms) {
      if (observer) observer(ms);
      std::lock_guard lock(*mutex);
      backoffs->push_back(ms);
    };
    signal_task_starter(std::move(options))(runtime_->executor(), shared, commands_);
  }

  void command(SignalCommand c) { commands_->push(c); }
  void set_url(std::string url) {
    std::lock_guard lock(mutex_);
    url_ = std::move(url);
  }
  void set_identity(std::optional<std::string> id, std::optional<std::string> key) {
    std::lock_guard lock(mutex_);
    info_.device_id = std::move(id);
    info_.device_key = std::move(key);
  }

  // Waits (bounded) until pred holds over the events seen so far.
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      collect();
      if (pred()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  bool wait_connected(bool want = true, std::chrono::milliseconds limit = 5000ms) {
    return wait_for([&] { return shared->connected.load() == want; }, limit);
  }

  std::vector<SignalEvent> events() {
    collect();
    return seen_;
  }
  template <class T>
  std::vector<T> all() {
    std::vector<T> out;
    for (auto& e : events())
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    return out;
  }
  // Server messages forwarded to the core, by type.
  std::vector<Json> forwarded(const std::string& type = "") {
    std::vector<Json> out;
    for (auto& m : all<molvex_core::signal_event::Message>())
      if (type.empty() || m.message.value("type", "") == type) out.push_back(m.message);
    return out;
  }
  std::vector<std::uint64_t> backoffs() {
    std::lock_guard lock(*backoff_mutex_);
    return *backoffs_;
  }
  std::optional<std::string> last_error() {
    std::lock_guard lock(shared->last_error_mutex);
    return shared->last_error;
  }
  bool send(const Json& message) { return molvex_core::signal_send(*shared, message); }

  std::shared_ptr<molvex_core::SignalShared> shared = std::make_shared<molvex_core::SignalShared>();

 private:
  void collect() {
    while (auto e = events_->try_pop()) seen_.push_back(std::move(*e));
  }

  std::unique_ptr<molvex_core::Runtime> runtime_ = std::make_unique<molvex_core::Runtime>(2);
  std::mutex mutex_;
  std::string url_;
  molvex_core::RegisterInfo info_;
  std::shared_ptr<molvex_core::MpscQueue<SignalEvent>> events_ = std::make_shared<molvex_core::MpscQueue<SignalEvent>>();
  std::shared_ptr<molvex_core::MpscQueue<SignalCommand>> commands_ =
      std::make_shared<molvex_core::MpscQueue<SignalCommand>>();
  std::vector<SignalEvent> seen_;
  std::shared_ptr<std::mutex> backoff_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::uint64_t>> backoffs_ = std::make_shared<std::vector<std::uint64_t>>();
};

}  // namespace molvex_signal::testing
