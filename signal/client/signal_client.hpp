#pragma once
// The signalling connection task. It waits for the core's connect command, then opens ws:// or
// wss:// (directly or through a configured HTTPS proxy), registers the device, relays JSON messages
// both ways, sends heartbeats, keeps the ICE list fresh, and reconnects with a jittered backoff.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/signal_shared.hpp"
#include "signal/client/ws_link.hpp"
#include "signal/proxy_probe.hpp"
#include "signal/tcp_connect.hpp"

namespace molvex_signal {

// Every duration of the task; tests shorten them.
struct SignalTiming {
  std::chrono::milliseconds attempt_limit{15000};
  std::chrono::milliseconds heartbeat{15000};
  std::chrono::milliseconds silence_limit{45000};  // exactly this long still passes
  // From the WebSocket's opening to "registered": a server that takes the connection and never
  // registers it is a failed connection, not one still being made.
  std::chrono::milliseconds register_limit{10000};
  std::chrono::milliseconds drain_send_limit{1000};
  std::chrono::milliseconds close_limit{2000};
  std::uint64_t backoff_initial_ms = 1000;
  std::uint64_t backoff_max_ms = 10000;
  std::uint64_t ice_refresh_min_ms = 60000;
};

struct SignalClientOptions {
  SignalTiming timing;
  DetectProxyFn detect_proxy;  // empty: the real detection (environment, then desktop settings)
  ConnectLimits limits;
  TlsContextFn tls_context;  // empty: the verifying system set-up
  std::function<std::uint64_t()> jitter;  // empty: the wall clock's sub-second nanoseconds mod 1000
  // Told each backoff wait before it starts (ms); for observers such as tests.
  std::function<void(std::uint64_t wait_ms)> on_backoff_wait;
};

// Runs until the command channel is closed. Must run on a strand (or a single-threaded executor):
// its helpers share the task's state without locks.
boost::asio::awaitable<void> signal_client_task(std::shared_ptr<molvex_core::SignalShared> shared,
                                                std::shared_ptr<molvex_core::MpscQueue<molvex_core::SignalCommand>> commands,
                                                SignalClientOptions options);

// The starter for CoreOptions::signal_task: spawns the task on a strand of the core's executor.
molvex_core::SignalTaskStarter signal_task_starter(SignalClientOptions options = {});

}  // namespace molvex_signal
