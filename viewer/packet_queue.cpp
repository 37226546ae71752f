/*
 * Implements the bounded many-sender, one-receiver packet channel: a mutex-guarded deque with a
 * condition variable, a live-sender count and a receiver-alive flag. Senders count themselves in
 * on construction and copy and out on release; the last one out wakes the receiver so it can
 * report disconnection. Once the receiver is destroyed, every later send returns disconnected.
 */
#include "viewer/packet_queue.hpp"

namespace molvex_viewer {

PacketSender::PacketSender(std::shared_ptr<detail::PacketChannel> channel) : channel_(std::move(channel)) {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  ++channel_->senders;
}

PacketSender::PacketSender(const PacketSender& other) : channel_(other.channel_) {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  ++channel_->senders;
}

// A move takes the channel without counting: the moved-from sender is left empty, so its later
// release does nothing.
PacketSender::PacketSender(PacketSender&& other) noexcept : channel_(std::move(other.channel_)) {}

// Taken by value, so the copy or move has already counted the incoming sender; releasing the old
// one first keeps the count exact.
PacketSender& PacketSender::operator=(PacketSender other) noexcept {
  release();
  channel_ = std::move(other.channel_);
  return *this;
}

PacketSender::~PacketSender() { release(); }

void PacketSender::release() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    // notify_all wakes a receiver waiting in recv so its predicate sees senders == 0.
    if (--channel_->senders == 0) channel_->ready.notify_all();
  }
  channel_.reset();
}

SendStatus PacketSender::try_send(QueuedPacket packet) {
  if (!channel_) return SendStatus::disconnected;
  std::lock_guard lock(channel_->mutex);
  if (!channel_->receiver_alive) return SendStatus::disconnected;
  if (channel_->items.size() >= channel_->capacity) return SendStatus::full;
  channel_->items.push_back(std::move(packet));
  channel_->ready.notify_one();
  return SendStatus::sent;
}

SendStatus PacketSender::try_send_all(std::vector<QueuedPacket> packets) {
  if (!channel_) return SendStatus::disconnected;
  std::lock_guard lock(channel_->mutex);
  if (!channel_->receiver_alive) return SendStatus::disconnected;
  SendStatus status = SendStatus::sent;
  for (auto& p : packets) {
    if (channel_->items.size() >= channel_->capacity) {
      status = SendStatus::full;
      break;
    }
    channel_->items.push_back(std::move(p));
  }
  // One notify suffices, as there is only one receiver.
  channel_->ready.notify_one();
  return status;
}

PacketReceiver::PacketReceiver(std::shared_ptr<detail::PacketChannel> channel) : channel_(std::move(channel)) {}

PacketReceiver::PacketReceiver(PacketReceiver&& other) noexcept : channel_(std::move(other.channel_)) {}

PacketReceiver& PacketReceiver::operator=(PacketReceiver&& other) noexcept {
  if (this != &other) {
    this->~PacketReceiver();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

PacketReceiver::~PacketReceiver() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->receiver_alive = false;
  channel_->items.clear();  // the held payloads go with the receiver
}

RecvResult PacketReceiver::recv(std::chrono::nanoseconds wait) {
  if (!channel_) return RecvDisconnected{};
  std::unique_lock lock(channel_->mutex);
  channel_->ready.wait_for(lock, wait, [&] { return !channel_->items.empty() || channel_->senders == 0; });
  // Queued packets are handed out before disconnection is reported, so whatever was sent before
  // the last sender left is still drained.
  if (!channel_->items.empty()) {
    QueuedPacket p = std::move(channel_->items.front());
    channel_->items.pop_front();
    return p;
  }
  if (channel_->senders == 0) return RecvDisconnected{};
  return RecvTimeout{};
}

RecvResult PacketReceiver::try_recv() { return recv(std::chrono::nanoseconds(0)); }

std::size_t PacketReceiver::size() const {
  if (!channel_) return 0;
  std::lock_guard lock(channel_->mutex);
  return channel_->items.size();
}

std::pair<PacketSender, PacketReceiver> make_packet_queue(std::size_t capacity) {
  auto channel = std::make_shared<detail::PacketChannel>(capacity);
  // Each side starts with one handle, so senders begins at 1.
  return {PacketSender(channel), PacketReceiver(channel)};
}

}  // namespace molvex_viewer
