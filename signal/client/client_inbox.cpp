/*
 * Turns each event source into pushes onto the shared inbox. The command and outgoing-text
 * forwarders loop on their queue's async_pop, the frame reader loops on the link, and a timer
 * posts once when it expires. Each loop pushes its source's end marker (nothing popped, or a
 * non-message item) and then stops. A loop also stops as soon as a push fails because the inbox is
 * closed.
 */
#include "signal/client/client_inbox.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace molvex_signal {

namespace asio = boost::asio;
using molvex_core::MpscQueue;
using molvex_core::SignalCommand;

asio::awaitable<void> forward_commands(std::shared_ptr<MpscQueue<SignalCommand>> commands,
                                       std::shared_ptr<ClientInbox> inbox) {
  CloseOnExit<ClientInbox> guard{inbox};
  for (;;) {
    std::optional<SignalCommand> command = co_await commands->async_pop(asio::use_awaitable);
    const bool closed = !command;
    client_event::Command event{command};
    // The end marker is pushed before returning, so the task sees the closed channel as a Command
    // of nothing. A refused push means the inbox is closed and nobody reads any more.
    if (!inbox->push(ClientEvent(std::move(event))) || closed) co_return;
  }
}

asio::awaitable<void> read_frames(std::shared_ptr<WsLink> link, std::shared_ptr<ClientInbox> inbox, std::uint64_t gen) {
  for (;;) {
    WsItem item = co_await link->read();
    // Closed and ended items are pushed too, after which the reader stops; no read follows the
    // stream's end.
    const bool last = item.kind != WsItem::Kind::message;
    client_event::Incoming event{gen, std::move(item)};
    if (!inbox->push(ClientEvent(std::move(event))) || last) co_return;
  }
}

asio::awaitable<void> forward_outgoing(std::shared_ptr<MpscQueue<std::string>> queue, std::shared_ptr<ClientInbox> inbox,
                                       std::uint64_t gen) {
  for (;;) {
    std::optional<std::string> text = co_await queue->async_pop(asio::use_awaitable);
    const bool last = !text;
    client_event::Outgoing event{gen, std::move(text)};
    if (!inbox->push(ClientEvent(std::move(event))) || last) co_return;
  }
}

std::shared_ptr<asio::steady_timer> start_timer(const asio::any_io_executor& executor, std::shared_ptr<ClientInbox> inbox,
                                                std::uint64_t gen, TimerKind kind,
                                                std::chrono::steady_clock::time_point due) {
  auto timer = std::make_shared<asio::steady_timer>(executor, due);
  timer->async_wait([inbox, gen, kind](const boost::system::error_code& ec) {
    if (!ec) inbox->push(ClientEvent(client_event::Timer{gen, kind}));
  });
  return timer;
}

}  // namespace molvex_signal
