#pragma once
// The base of every protocol layer: a layer sends through the one below it and hands what it
// receives to one receiver above. Layers are created and wired on the network thread, and an upper
// layer only exists once the lower one reports that it is usable.
#include <cstdint>
#include <functional>
#include <span>

#include "platform/webrtc/sctp/packet_batch.hpp"

namespace molvex_platform::webrtc {

using Bytes = std::span<const std::uint8_t>;

class Transport {
 public:
  using Receiver = std::function<void(Bytes)>;
  virtual ~Transport() = default;

  // Hands one datagram down. False when the layer cannot send it now (not connected, closed).
  virtual bool send(Bytes packet) = 0;
  // Hands a burst of datagrams down, in order; network thread only. Layers that can pass a burst
  // on whole (to one system call) do; the rest send one by one.
  virtual void send_batch(const PacketBatch& packets) {
    for (std::size_t i = 0; i < packets.size(); ++i) send(packets[i]);
  }
  // Network thread only.
  void set_receiver(Receiver receiver) { receiver_ = std::move(receiver); }

 protected:
  void deliver(Bytes packet) {
    if (receiver_) receiver_(packet);
  }

 private:
  Receiver receiver_;
};

}  // namespace molvex_platform::webrtc
