#pragma once
// The core task that gives meaning to what the signalling client receives.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/core.hpp"

namespace molvex_core {

boost::asio::awaitable<void> core_signal_event_task(std::weak_ptr<CoreInner> core,
                                                    std::shared_ptr<MpscQueue<SignalEvent>> events);

// One server message, under the lock (the caller flushes).
void signal_handle_message(CoreState& state, const Json& message);

}  // namespace molvex_core
