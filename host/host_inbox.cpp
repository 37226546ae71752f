#include "host/host_inbox.hpp"

namespace molvex_host {

HostInboxPair make_host_inbox() {
  auto queue = std::make_shared<LoopQueue>();
  return {HostInboxSender(queue), HostInbox{queue}};
}

}  // namespace molvex_host
