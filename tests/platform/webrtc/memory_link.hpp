#pragma once
// Two transports joined in memory on one network thread: what one sends, the other receives on a
// later turn of the loop. `tamper` sees each datagram first and may change it or drop it (empty).
#include <functional>
#include <vector>

#include "platform/webrtc/impl/network_thread.hpp"
#include "platform/webrtc/impl/transport.hpp"

namespace molvex_platform::webrtc::testing {

class MemoryEnd final : public Transport {
 public:
  explicit MemoryEnd(NetworkThread& thread) : thread_(thread) {}
  void connect(MemoryEnd* peer) { peer_ = peer; }
  bool send(Bytes packet) override {
    std::vector<std::uint8_t> copy(packet.begin(), packet.end());
    if (tamper) tamper(copy);
    if (copy.empty()) return true;
    ++sent;
    MemoryEnd* peer = peer_;
    thread_.post([peer, copy = std::move(copy)] {
      if (peer) peer->deliver(copy);
    });
    return true;
  }
  std::function<void(std::vector<std::uint8_t>&)> tamper;
  int sent = 0;

 private:
  NetworkThread& thread_;
  MemoryEnd* peer_ = nullptr;
};

}  // namespace molvex_platform::webrtc::testing
