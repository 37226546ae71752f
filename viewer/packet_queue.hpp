#pragma once
// The bounded queue between the packet intake (network side, never waits) and the video thread
// (may stall in the decoder). Many senders, one receiver; either side learns when the other is gone.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "viewer/clock.hpp"

namespace molvex_viewer {

// One RTP packet as the intake read it (RTP header already removed by the WebRTC layer).
struct QueuedPacket {
  Instant arrival;
  std::vector<std::uint8_t> payload;
  std::uint32_t timestamp = 0;
  std::uint16_t sequence = 0;
  bool marker = false;
};

// 4096 packets is about 3 s of 1080p60 at 20 Mbit/s: enough to ride out a decoder stall; anything
// older would be skipped by the backlog rule anyway.
inline constexpr std::size_t kPacketQueueCapacity = 4096;

enum class SendStatus { sent, full, disconnected };
struct RecvTimeout {};
struct RecvDisconnected {};
using RecvResult = std::variant<QueuedPacket, RecvTimeout, RecvDisconnected>;

namespace detail {
struct PacketChannel {
  explicit PacketChannel(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<QueuedPacket> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

class PacketSender {
 public:
  explicit PacketSender(std::shared_ptr<detail::PacketChannel> channel);
  PacketSender(const PacketSender& other);
  PacketSender(PacketSender&& other) noexcept;
  PacketSender& operator=(PacketSender other) noexcept;
  ~PacketSender();

  // Never waits. On `full` or `disconnected` the packet is dropped.
  SendStatus try_send(QueuedPacket packet);
  // Several packets under one lock, so the receiver sees all of them or none yet. Packets past the
  // queue's room are dropped; `full` when any was.
  SendStatus try_send_all(std::vector<QueuedPacket> packets);

 private:
  void release();
  std::shared_ptr<detail::PacketChannel> channel_;
};

class PacketReceiver {
 public:
  explicit PacketReceiver(std::shared_ptr<detail::PacketChannel> channel);
  PacketReceiver(PacketReceiver&& other) noexcept;
  PacketReceiver& operator=(PacketReceiver&& other) noexcept;
  PacketReceiver(const PacketReceiver&) = delete;
  PacketReceiver& operator=(const PacketReceiver&) = delete;
  ~PacketReceiver();

  // Waits up to `wait` for a packet. Disconnected once every sender is gone and the queue is empty.
  RecvResult recv(std::chrono::nanoseconds wait);
  RecvResult try_recv();
  std::size_t size() const;

 private:
  std::shared_ptr<detail::PacketChannel> channel_;
};

std::pair<PacketSender, PacketReceiver> make_packet_queue(std::size_t capacity = kPacketQueueCapacity);

}  // namespace molvex_viewer
