#include "platform/webrtc/sctp/testing/datagram_pipe.hpp"

namespace molvex_platform::webrtc::testing {

std::function<void(std::span<const std::uint8_t>)> DatagramPipe::sender(int from) {
  return [this, from](std::span<const std::uint8_t> packet) { carry(from, packet); };
}

void DatagramPipe::attach(SctpAssociation* end0, SctpAssociation* end1) {
  std::lock_guard lock(mutex_);
  ends_[0] = end0;
  ends_[1] = end1;
}

void DatagramPipe::detach() {
  std::lock_guard lock(mutex_);
  ends_[0] = ends_[1] = nullptr;
}

void DatagramPipe::set_drop(DropHook hook) {
  std::lock_guard lock(mutex_);
  drop_ = std::move(hook);
}

void DatagramPipe::set_loss(double probability, std::uint32_t seed) {
  std::lock_guard lock(mutex_);
  loss_ = probability;
  random_.seed(seed);
}

void DatagramPipe::set_reorder(bool on) {
  std::lock_guard lock(mutex_);
  reorder_ = on;
}

std::uint64_t DatagramPipe::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

// receive() only copies and posts, so calling it under the lock cannot come back into the pipe.
void DatagramPipe::carry(int from, std::span<const std::uint8_t> packet) {
  std::lock_guard lock(mutex_);
  SctpAssociation* to = ends_[1 - from];
  if (!to) return;
  bool drop = drop_ && drop_(from, packet);
  if (!drop && loss_ > 0) drop = std::uniform_real_distribution<double>(0, 1)(random_) < loss_;
  if (drop) {
    ++dropped_;
    return;
  }
  if (reorder_ && !held_[from] && ++count_ % 5 == 0) {
    held_[from].emplace(packet.begin(), packet.end());
    return;
  }
  to->receive(packet);
  if (held_[from]) {
    to->receive(*held_[from]);
    held_[from].reset();
  }
}

}  // namespace molvex_platform::webrtc::testing
