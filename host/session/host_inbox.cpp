/*
 * Bounds a session's inbox: each accepted message holds its weight in the shared InFlight counter
 * until handled. close requests the stop and pushes InboxClosed urgently, so a loop waiting for
 * events wakes.
 */
#include "host/session/host_inbox.hpp"

#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/page_flight.hpp"

namespace molvex_host {
namespace {

constexpr std::string_view kHostInboxLog = "molvex_host::session";

bool ends_session(const Json& message) {
  const Json* kind = molvex_core::json_member(message, "kind");
  return kind && kind->is_string() && (*kind == "hangup" || *kind == "bye");
}

}  // namespace

bool HostInboxSender::send(Json message) const {
  if (!queue_) return false;
  const std::size_t weight = molvex_core::page_message_weight(message);
  const bool urgent = ends_session(message);
  // Past the limits, only the first hangup or bye is let in, because end_past_limits flips once
  // for these counts.
  if (!counts_->waiting->fits(weight, kInboxLimits) && !(urgent && !counts_->end_past_limits.exchange(true))) {
    // Only the first drop is logged; later ones are just counted.
    if (counts_->dropped++ == 0) molvex_core::log::warn(kHostInboxLog, "[host] 对方的信令积压超出上限，多出的已丢弃");
    return false;
  }
  auto hold = std::make_shared<const molvex_core::InFlightHold>(counts_->waiting, weight);
  LoopEvent event(InboxMessage{std::move(message), std::move(hold)});
  return urgent ? queue_->push_urgent(std::move(event)) : queue_->push(std::move(event));
}

void HostInboxSender::close() {
  if (stop_) stop_->request();
  if (queue_) queue_->push_urgent(LoopEvent(InboxClosed{}));  // wakes a loop that waits for events
  queue_.reset();
  stop_.reset();
}

HostInboxPair make_host_inbox() {
  auto queue = std::make_shared<LoopQueue>();
  auto stop = std::make_shared<SessionStop>();
  return {HostInboxSender(queue, stop), HostInbox{queue, stop}};
}

}  // namespace molvex_host
