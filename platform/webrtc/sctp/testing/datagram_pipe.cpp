/*
 * Carries each datagram from one end to the other under one mutex. In carry() the drop hook runs
 * first, then seeded random loss, then either the shaped path or the unshaped reorder path.
 * Unshaped packets reach the peer's receive() inline, on the sender's thread. Shaped packets are
 * queued in in_flight_ with an arrival time, and the link thread started by attach() delivers
 * them. detach() nulls the ends, empties the queue and joins that thread, so nothing is delivered
 * afterwards.
 */
#include "platform/webrtc/sctp/testing/datagram_pipe.hpp"

#include <algorithm>

namespace molvex_platform::webrtc::testing {

DatagramPipe::~DatagramPipe() { detach(); }

std::function<void(std::span<const std::uint8_t>)> DatagramPipe::sender(int from) {
  // The lambda captures this, so the pipe must outlive every sender it hands out; calls made after
  // detach() return early because both ends are null.
  return [this, from](std::span<const std::uint8_t> packet) { carry(from, packet); };
}

void DatagramPipe::attach(SctpAssociation* end0, SctpAssociation* end1) {
  std::lock_guard lock(mutex_);
  ends_[0] = end0;
  ends_[1] = end1;
  stopping_ = false;
  // The thread starts only when some direction is shaped and no thread is running yet; an unshaped
  // pipe delivers inline and needs no thread.
  if ((shape_[0] || shape_[1]) && !link_.joinable()) link_ = std::thread([this] { run_link(); });
}

void DatagramPipe::detach() {
  std::thread link;
  {
    std::lock_guard lock(mutex_);
    ends_[0] = ends_[1] = nullptr;
    stopping_ = true;
    in_flight_.clear();
    // The thread is moved out under the lock but joined after the lock is released, because
    // run_link() needs the mutex to see stopping_ and return; joining while holding it would never
    // finish.
    link = std::move(link_);
  }
  link_changed_.notify_all();
  if (link.joinable()) link.join();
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

void DatagramPipe::set_shape(int from, LinkShape shape) {
  std::lock_guard lock(mutex_);
  shape_[from] = shape;
}

std::uint64_t DatagramPipe::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

LinkCounters DatagramPipe::counters(int from) const {
  std::lock_guard lock(mutex_);
  return counters_[from];
}

// receive() only copies and posts, so calling it under the lock cannot come back into the pipe.
void DatagramPipe::carry(int from, std::span<const std::uint8_t> packet) {
  std::lock_guard lock(mutex_);
  SctpAssociation* to = ends_[1 - from];
  if (!to) return;
  bool drop = drop_ && drop_(from, packet);
  // The hook is consulted before random loss, and a packet the hook drops does not draw from
  // random_, so the random sequence depends on what the hook lets through.
  if (!drop && loss_ > 0) drop = std::uniform_real_distribution<double>(0, 1)(random_) < loss_;
  if (drop) {
    ++dropped_;
    return;
  }
  if (shape_[from]) {
    shape_locked(from, packet);
    return;
  }
  // count_ is shared by both directions: with reordering on, every fifth carried packet is held if
  // its side holds none; the next packet from that side is delivered first and then the held one,
  // swapping the pair.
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

// The bottleneck sends one packet after the other at its rate; a packet that would wait longer
// than the queue holds is dropped on arrival (drop-tail).
void DatagramPipe::shape_locked(int from, std::span<const std::uint8_t> packet) {
  const LinkShape& shape = *shape_[from];
  LinkCounters& counters = counters_[from];
  const auto now = Clock::now();
  // Example: a 1150-byte SCTP packet with the default 50 bytes of overhead costs 1200 wire bytes;
  // at 1000000 bps it occupies the bottleneck for 1200*8*1000000/1000000 = 9600 microseconds.
  const std::size_t wire = packet.size() + shape.overhead_bytes;
  Clock::time_point sent = now;
  if (shape.rate_bps > 0) {
    // The packet starts when the bottleneck has drained what it holds, or now if it is idle; the
    // gap between start and now is its queueing delay.
    const auto start = std::max(now, bottleneck_free_[from]);
    const auto waiting = std::chrono::duration_cast<std::chrono::microseconds>(start - now);
    if (waiting > shape.queue) {
      ++counters.dropped;
      return;
    }
    counters.peak_queue = std::max(counters.peak_queue, waiting);
    sent = start + std::chrono::microseconds(wire * 8 * 1000000 / shape.rate_bps);
    bottleneck_free_[from] = sent;
  }
  ++counters.packets;
  counters.bytes += wire;
  // Arrival is the end of serialisation plus the one-way delay; the wakeup lets run_link()
  // re-check the front of the queue if this packet is due earlier than what it waits for.
  in_flight_.emplace(sent + shape.delay, InFlight{1 - from, std::vector<std::uint8_t>(packet.begin(), packet.end())});
  link_changed_.notify_all();
}

void DatagramPipe::run_link() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (in_flight_.empty()) {
      link_changed_.wait(lock);
      continue;
    }
    const auto due = in_flight_.begin()->first;
    if (Clock::now() < due) {
      // Wakes at the due time, on a new packet or on detach(); the loop then re-reads the front,
      // since the earliest entry may have changed.
      link_changed_.wait_until(lock, due);
      continue;
    }
    InFlight next = std::move(in_flight_.begin()->second);
    in_flight_.erase(in_flight_.begin());
    // receive() runs with the mutex held; an end already nulled by detach() is skipped.
    if (SctpAssociation* to = ends_[next.to]) to->receive(next.packet);
  }
}

}  // namespace molvex_platform::webrtc::testing
