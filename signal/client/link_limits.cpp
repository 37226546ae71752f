/*
 * A watchdog arms a timer when it is built and cancels it when destroyed. If the timer expires
 * first, it marks itself fired and shuts the link, which ends the operation being awaited.
 * send_within and close_within each wrap one link operation in such a watchdog.
 */
#include "signal/client/link_limits.hpp"

namespace molvex_signal {

namespace asio = boost::asio;

LinkWatchdog::LinkWatchdog(const asio::any_io_executor& executor, std::chrono::milliseconds limit,
                           const std::shared_ptr<WsLink>& link)
    : timer_(std::make_shared<asio::steady_timer>(executor, limit)), fired_(std::make_shared<bool>(false)) {
  // Weak, so a pending timer does not keep the link alive.
  std::weak_ptr<WsLink> weak = link;
  timer_->async_wait([weak, fired = fired_](const boost::system::error_code& ec) {
    if (ec) return;
    *fired = true;
    if (auto l = weak.lock()) l->shut();
  });
}

LinkWatchdog::~LinkWatchdog() { timer_->cancel(); }

asio::awaitable<bool> send_within(const asio::any_io_executor& executor, std::chrono::milliseconds limit,
                                  std::shared_ptr<WsLink> link, std::string text) {
  LinkWatchdog dog(executor, limit, link);
  (void)co_await link->write_text(std::move(text));
  co_return !dog.fired();
}

asio::awaitable<void> close_within(const asio::any_io_executor& executor, std::chrono::milliseconds limit,
                                   std::shared_ptr<WsLink> link) {
  LinkWatchdog dog(executor, limit, link);
  co_await link->close();
}

}  // namespace molvex_signal
