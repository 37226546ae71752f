#pragma once
// The signalling task's one inbox. Everything the task waits for (the core's commands, the
// attempt's outcome, timers, frames from the server, text to send) arrives on it, tagged with the
// generation (attempt or connection) it belongs to, so the task waits on one queue and drops what an
// earlier generation left behind. The forwarders below feed it, one per source.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/signal_shared.hpp"
#include "signal/client/ws_link.hpp"

namespace molvex_signal {

enum class TimerKind { attempt, backoff, heartbeat, registration };

namespace client_event {
struct Command { std::optional<molvex_core::SignalCommand> command; };  // nothing: the channel closed
struct Opened { std::uint64_t gen; OpenResult result; };
struct Timer { std::uint64_t gen; TimerKind kind; };
struct Incoming { std::uint64_t gen; WsItem item; };
struct Outgoing { std::uint64_t gen; std::optional<std::string> text; };  // nothing: queue closed
}  // namespace client_event

using ClientEvent = std::variant<client_event::Command, client_event::Opened, client_event::Timer,
                                 client_event::Incoming, client_event::Outgoing>;
using ClientInbox = molvex_core::MpscQueue<ClientEvent>;

// Closes the queue when the owner's frame goes, even when the runtime destroys it unrun: the task
// waiting on it then ends instead of holding itself alive through the queue's waiter.
template <class Queue>
struct CloseOnExit {
  std::shared_ptr<Queue> queue;
  ~CloseOnExit() { queue->close(); }
};

// The core's commands, until its channel closes (reported as a command of nothing).
boost::asio::awaitable<void> forward_commands(std::shared_ptr<molvex_core::MpscQueue<molvex_core::SignalCommand>> commands,
                                              std::shared_ptr<ClientInbox> inbox);

// The connection's one reader: cancelling a read mid-frame would break the stream, so it is never
// cancelled; shutting the socket ends it.
boost::asio::awaitable<void> read_frames(std::shared_ptr<WsLink> link, std::shared_ptr<ClientInbox> inbox,
                                         std::uint64_t gen);

// The texts the core queued for the server, until the queue closes.
boost::asio::awaitable<void> forward_outgoing(std::shared_ptr<molvex_core::MpscQueue<std::string>> queue,
                                              std::shared_ptr<ClientInbox> inbox, std::uint64_t gen);

// A timer that reports itself on the inbox when it runs out (not when cancelled).
std::shared_ptr<boost::asio::steady_timer> start_timer(const boost::asio::any_io_executor& executor,
                                                       std::shared_ptr<ClientInbox> inbox, std::uint64_t gen,
                                                       TimerKind kind, std::chrono::steady_clock::time_point due);

}  // namespace molvex_signal
