#pragma once
// The inbox of one host session: the peer messages the core relays for it (the viewer's answer,
// candidates, "hangup", "toast", ...). The shell keeps the only sending end in its HostManager;
// releasing it is how the shell stops the session, which then ends without reporting an end.
#include <memory>

#include "host/session_events.hpp"
#include "host/session_stop.hpp"

namespace molvex_host {

class HostInboxSender {
 public:
  HostInboxSender() = default;
  HostInboxSender(std::shared_ptr<LoopQueue> queue, std::shared_ptr<SessionStop> stop)
      : queue_(std::move(queue)), stop_(std::move(stop)) {}
  HostInboxSender(HostInboxSender&&) noexcept = default;
  HostInboxSender& operator=(HostInboxSender&& other) noexcept {
    if (this != &other) {
      close();
      queue_ = std::move(other.queue_);
      stop_ = std::move(other.stop_);
    }
    return *this;
  }
  ~HostInboxSender() { close(); }

  // False once the session has ended: the message is dropped. A "hangup" or "bye" goes before
  // whatever the viewer has queued on the session.
  bool send(Json message) const;
  // Releases the sending end: the session stops at once (queued input dropped, no further video
  // sent) and its task ends without waiting for what is queued.
  void close();

 private:
  std::shared_ptr<LoopQueue> queue_;
  std::shared_ptr<SessionStop> stop_;
};

// The receiving end, moved into host_session_run.
struct HostInbox {
  std::shared_ptr<LoopQueue> queue;
  std::shared_ptr<SessionStop> stop;
};

struct HostInboxPair {
  HostInboxSender sender;
  HostInbox inbox;
};

HostInboxPair make_host_inbox();

}  // namespace molvex_host
