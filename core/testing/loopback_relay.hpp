#pragma once
// A signalling server inside the process: registers clients with issued IDs, turns "connect" into
// "incoming" (or "connect-error" when the target is not online), relays "signal" with the sender's
// ID stamped as "from", forwards "bye" and answers "presence". Messages move only in pump(), on the
// caller's thread, so a test decides when traffic flows.
#include <memory>
#include <mutex>
#include <vector>

#include "core/testing/relay_transport.hpp"

namespace molvex_core::testing {

class LoopbackRelay final : public RelayTransport {
 public:
  SignalTaskStarter client(std::size_t index) override;
  void bring_online(std::size_t index) override;
  void take_offline(std::size_t index, std::optional<std::string> error) override;
  void server_push(std::size_t index, const Json& message) override;
  std::vector<Json> received(std::size_t index) override;
  std::size_t pump() override;

  // The ID issued to the client (empty before its first registration).
  std::string device_id(std::size_t index);

 private:
  struct Client {
    std::shared_ptr<SignalShared> shared;
    std::shared_ptr<MpscQueue<SignalCommand>> commands;
    std::shared_ptr<MpscQueue<std::string>> outgoing;
    std::string id, key, name, platform;
    bool online = false;
    std::vector<Json> received;
  };
  struct Route {
    std::size_t viewer = 0, host = 0;
  };

  Client& at(std::size_t index);  // mutex_ held
  std::optional<std::size_t> online_client(const std::string& id);  // mutex_ held
  void deliver(std::size_t index, Json message);  // mutex_ held
  void handle(std::size_t from, const Json& message);  // mutex_ held

  std::mutex mutex_;
  std::vector<Client> clients_;
  std::vector<std::pair<std::string, Route>> routes_;  // connId → ends, in creation order
};

}  // namespace molvex_core::testing
