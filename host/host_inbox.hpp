#pragma once
// The inbox of one host session: the peer messages the core relays for it (the viewer's answer,
// candidates, "hangup", "toast", ...). The shell keeps the only sending end in its HostManager;
// releasing it is how the shell stops the session, which then ends without reporting an end.
#include <memory>

#include "host/session_events.hpp"

namespace molvex_host {

class HostInboxSender {
 public:
  HostInboxSender() = default;
  explicit HostInboxSender(std::shared_ptr<LoopQueue> queue) : queue_(std::move(queue)) {}
  HostInboxSender(HostInboxSender&&) noexcept = default;
  HostInboxSender& operator=(HostInboxSender&& other) noexcept {
    if (this != &other) {
      close();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  ~HostInboxSender() { close(); }

  // False once the session has ended: the message is dropped.
  bool send(Json message) const { return queue_ && queue_->push(LoopEvent(InboxMessage{std::move(message)})); }
  // Releases the sending end: the session sees its inbox closed after what was sent before.
  void close() {
    if (queue_) queue_->push(LoopEvent(InboxClosed{}));
    queue_.reset();
  }

 private:
  std::shared_ptr<LoopQueue> queue_;
};

// The receiving end, moved into host_session_run.
struct HostInbox {
  std::shared_ptr<LoopQueue> queue;
};

struct HostInboxPair {
  HostInboxSender sender;
  HostInbox inbox;
};

HostInboxPair make_host_inbox();

}  // namespace molvex_host
