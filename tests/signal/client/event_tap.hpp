#pragma once
// Copies what a signalling task reports on its way into the core's signal loop: server messages and
// the device ID of each registration.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/signal_shared.hpp"

namespace molvex_signal::testing {

struct Tap {
  std::mutex mutex;
  std::vector<molvex_core::Json> messages;
  std::string device_id;  // of the last registration

  std::vector<molvex_core::Json> of_type(const std::string& type) {
    std::lock_guard lock(mutex);
    std::vector<molvex_core::Json> out;
    for (auto& m : messages)
      if (m.value("type", "") == type) out.push_back(m);
    return out;
  }
  std::string id() {
    std::lock_guard lock(mutex);
    return device_id;
  }
};

inline boost::asio::awaitable<void> tee_events(std::shared_ptr<molvex_core::MpscQueue<molvex_core::SignalEvent>> from,
                                               std::shared_ptr<molvex_core::MpscQueue<molvex_core::SignalEvent>> to,
                                               std::shared_ptr<Tap> tap) {
  // Closes the core's queue also when the runtime drops this frame unrun.
  struct CloseOnExit {
    std::shared_ptr<molvex_core::MpscQueue<molvex_core::SignalEvent>> queue;
    ~CloseOnExit() { queue->close(); }
  } guard{to};
  while (auto event = co_await from->async_pop(boost::asio::use_awaitable)) {
    {
      std::lock_guard lock(tap->mutex);
      if (auto* m = std::get_if<molvex_core::signal_event::Message>(&*event)) tap->messages.push_back(m->message);
      if (auto* r = std::get_if<molvex_core::signal_event::Registered>(&*event)) tap->device_id = r->device_id;
    }
    to->push(std::move(*event));
  }
}

// Wraps a starter so that the task's events pass through the tap.
inline molvex_core::SignalTaskStarter tapped(molvex_core::SignalTaskStarter inner, std::shared_ptr<Tap> tap) {
  return [inner, tap](const boost::asio::any_io_executor& executor, std::shared_ptr<molvex_core::SignalShared> shared,
                      std::shared_ptr<molvex_core::MpscQueue<molvex_core::SignalCommand>> commands) {
    auto tee = std::make_shared<molvex_core::MpscQueue<molvex_core::SignalEvent>>();
    boost::asio::co_spawn(executor, tee_events(tee, shared->event_tx, tap), boost::asio::detached);
    shared->event_tx = tee;
    inner(executor, std::move(shared), std::move(commands));
  };
}

}  // namespace molvex_signal::testing
