#pragma once
// Limits on one link's operations: an operation that outlives its limit shuts the link's socket,
// which ends it (and every other pending operation) with an error. For the writes and the close at
// the end of a connection, which must never hold the task up for longer than their limit.
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "signal/client/ws_link.hpp"

namespace molvex_signal {

// Shuts the link's socket when it is still alive `limit` after it was made.
class LinkWatchdog {
 public:
  LinkWatchdog(const boost::asio::any_io_executor& executor, std::chrono::milliseconds limit,
               const std::shared_ptr<WsLink>& link);
  ~LinkWatchdog();
  LinkWatchdog(const LinkWatchdog&) = delete;
  LinkWatchdog& operator=(const LinkWatchdog&) = delete;
  bool fired() const { return *fired_; }

 private:
  std::shared_ptr<boost::asio::steady_timer> timer_;
  std::shared_ptr<bool> fired_;
};

// Writes one text; false when the write outlived `limit` (the link is shut then).
boost::asio::awaitable<bool> send_within(const boost::asio::any_io_executor& executor, std::chrono::milliseconds limit,
                                         std::shared_ptr<WsLink> link, std::string text);

// Sends the close frame, giving up after `limit`.
boost::asio::awaitable<void> close_within(const boost::asio::any_io_executor& executor, std::chrono::milliseconds limit,
                                          std::shared_ptr<WsLink> link);

}  // namespace molvex_signal
