/*
 * Runs one coroutine per data channel that pulls its events and posts them to the session, adding
 * each event's bytes and count to pending_ and pending_events_. release lowers both and cancels
 * resume_ to wake the loop, and stop sets stopped_ before cancelling.
 */
#include "host/session/channel_reader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace molvex_host {

std::size_t channel_cap(ChannelTag tag) {
  switch (tag) {
    case ChannelTag::file: return kFileChannelCap;
    case ChannelTag::ctrl: return kCtrlChannelCap;
    case ChannelTag::input: return kInputChannelCap;
  }
  // Reached only for a value outside the three enumerators, which then gets the smallest cap.
  return kInputChannelCap;
}

ChannelReader::ChannelReader(boost::asio::any_io_executor executor, std::shared_ptr<rtc::DataChannel> channel,
                             ChannelTag tag, SessionEventSender sender, std::size_t cap)
    : channel_(std::move(channel)), tag_(tag), sender_(std::move(sender)), cap_(cap), resume_(executor) {}

void ChannelReader::start() {
  boost::asio::co_spawn(resume_.get_executor(), [self = shared_from_this()] { return self->run(); },
                        boost::asio::detached);
}

void ChannelReader::release(std::size_t bytes) {
  std::size_t before = pending_.fetch_sub(std::min(bytes, pending_.load()));
  std::size_t events_before = pending_events_.load();
  if (events_before > 0) pending_events_.fetch_sub(1);
  // Cancels only on crossing back under a cap. For example, with a 1 MiB cap and 1.5 MiB pending,
  // releasing 600 KiB leaves 900 KiB and cancels; the count cap wakes it when the count falls from
  // kReaderMessageCap.
  if ((before > cap_ && before - bytes <= cap_) || events_before == kReaderMessageCap) resume_.cancel();
}

bool ChannelReader::over_caps() const {
  return pending_.load() > cap_ || pending_events_.load() >= kReaderMessageCap;
}

void ChannelReader::stop() {
  stopped_ = true;
  resume_.cancel();
}

boost::asio::awaitable<void> ChannelReader::run() {
  while (!stopped_) {
    while (over_caps() && !stopped_) {
      // The one-second expiry rechecks the caps even when no release cancels the wait.
      resume_.expires_after(std::chrono::seconds(1));
      boost::system::error_code ignored;
      co_await resume_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
    if (stopped_) co_return;
    rtc::DataChannelEvent event = co_await channel_->async_next_event(boost::asio::use_awaitable);
    if (std::holds_alternative<rtc::ChannelEnd>(event) || stopped_) co_return;
    // A close is still posted and counted, then ends the loop.
    bool closed = std::holds_alternative<rtc::ChannelClosed>(event);
    std::size_t bytes = rtc::message_weight(event);
    pending_ += bytes;
    pending_events_ += 1;
    if (!sender_.post(ChannelEventIn{tag_, std::move(event), bytes})) co_return;
    if (closed) co_return;
  }
}

}  // namespace molvex_host
