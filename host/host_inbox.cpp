/*
 * Builds the two ends of one session's inbox over a shared event queue and stop flag; the sender
 * wraps each peer message as a loop event, and closing it requests the stop and queues
 * InboxClosed.
 */
#include "host/host_inbox.hpp"

#include "core/base/text.hpp"

namespace molvex_host {

namespace {

bool ends_session(const Json& message) {
  const Json* kind = molvex_core::json_member(message, "kind");
  // Only a string kind counts; a missing or non-string kind goes as an ordinary message.
  return kind && kind->is_string() && (*kind == "hangup" || *kind == "bye");
}

}  // namespace

bool HostInboxSender::send(Json message) const {
  if (!queue_) return false;
  const bool urgent = ends_session(message);
  LoopEvent event(InboxMessage{std::move(message)});
  return urgent ? queue_->push_urgent(std::move(event)) : queue_->push(std::move(event));
}

void HostInboxSender::close() {
  if (stop_) stop_->request();
  if (queue_) queue_->push_urgent(LoopEvent(InboxClosed{}));  // wakes a loop that waits for events
  // Cleared after use, so later sends return false and a second close does nothing.
  queue_.reset();
  stop_.reset();
}

HostInboxPair make_host_inbox() {
  auto queue = std::make_shared<LoopQueue>();
  auto stop = std::make_shared<SessionStop>();
  return {HostInboxSender(queue, stop), HostInbox{queue, stop}};
}

}  // namespace molvex_host
