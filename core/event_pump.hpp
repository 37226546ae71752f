#pragma once
// The event pump (delivers queued UI events), the one-shot timers it starts, and the presence
// ticker.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/core.hpp"

namespace molvex_core {

boost::asio::awaitable<void> core_event_pump_task(std::weak_ptr<CoreInner> core,
                                                  std::shared_ptr<MpscQueue<UiBatch>> batches);

// What a timer does when it fires; nothing when its session has moved on.
void timeout_fire(const Core& core, const TimerKind& kind);

// First tick at once, then every 30 s on the core's timer scheduler.
void core_presence_start(const Core& core);
inline constexpr std::uint64_t kPresenceIntervalMs = 30000;

}  // namespace molvex_core
