#pragma once
// The relay of the two-core scenarios played by the real thing: the local signalling server on
// loopback and one signalling connection task per core, over WebSocket.
#include <map>
#include <memory>
#include <mutex>

#include "core/runtime.hpp"
#include "core/testing/relay_transport.hpp"
#include "tests/signal/client/event_tap.hpp"
#include "tools/signal_server/signal_server.hpp"

namespace molvex_signal::testing {

class WsRelayTransport final : public molvex_core::testing::RelayTransport {
 public:
  WsRelayTransport();
  ~WsRelayTransport() override;

  molvex_core::SignalTaskStarter client(std::size_t index) override;
  void bring_online(std::size_t index) override;
  // The task disconnects; the status it reports carries no error text of its own.
  void take_offline(std::size_t index, std::optional<std::string> error) override;
  void server_push(std::size_t index, const molvex_core::Json& message) override;
  // A frame of any text, as a hostile server would send it (nothing here parses or copies it).
  void server_push_text(std::size_t index, std::string text);
  std::vector<molvex_core::Json> received(std::size_t index) override;
  std::size_t pump() override;

 private:
  struct Client {
    std::shared_ptr<Tap> tap = std::make_shared<Tap>();
    std::shared_ptr<molvex_core::SignalShared> shared;
    std::shared_ptr<molvex_core::MpscQueue<molvex_core::SignalCommand>> commands;
    bool offline = false;
  };
  Client& at(std::size_t index);

  std::mutex mutex_;
  std::map<std::size_t, Client> clients_;
  std::map<std::string, std::vector<molvex_core::Json>> by_device_;  // what the server got
  std::size_t handled_ = 0;
  std::size_t reported_ = 0;
  std::unique_ptr<molvex_tools::SignalServer> server_;
  // The tasks run here rather than on the cores' runtime, so that they can end before it stops.
  std::unique_ptr<molvex_core::Runtime> runtime_ = std::make_unique<molvex_core::Runtime>(2);
};

}  // namespace molvex_signal::testing
