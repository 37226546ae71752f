#pragma once
// Two associations joined in memory, as DTLS would join them: each packet one goes to the other's
// receive(). A hook sees every packet first and may drop it; with reordering on, every few packets
// one is held back and sent after the next. A shaped link puts, each way, a bottleneck of a given
// rate with a drop-tail queue in front of it and a one-way delay behind it, as a narrow access link
// does; its packets are handed over by a thread of the pipe's own. Safe from any thread; detach()
// before the ends go away.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "platform/webrtc/sctp/sctp_association.hpp"

namespace molvex_platform::webrtc::testing {

// One direction of a shaped link.
struct LinkShape {
  std::uint64_t rate_bps = 0;  // 0: no bottleneck
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds queue{100};  // the most the bottleneck's queue holds, in time at its rate
  // Bytes a packet costs on the wire beyond the SCTP packet: DTLS record, UDP, IPv4.
  std::size_t overhead_bytes = 50;
};

// What one direction of a shaped link saw.
struct LinkCounters {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;  // on the wire, overhead included
  std::uint64_t dropped = 0;
  std::chrono::microseconds peak_queue{0};
};

class DatagramPipe {
 public:
  // Gets the sending side (0 or 1) and the packet; true drops it.
  using DropHook = std::function<bool(int from, std::span<const std::uint8_t> packet)>;

  DatagramPipe() = default;
  ~DatagramPipe();
  DatagramPipe(const DatagramPipe&) = delete;
  DatagramPipe& operator=(const DatagramPipe&) = delete;

  std::function<void(std::span<const std::uint8_t>)> sender(int from);
  void attach(SctpAssociation* end0, SctpAssociation* end1);
  // Stops the link's thread too: no packet reaches an end after this returns.
  void detach();
  void set_drop(DropHook hook);
  // Drops each packet with this probability (seeded, so a failure repeats).
  void set_loss(double probability, std::uint32_t seed = 7);
  void set_reorder(bool on);
  // Shapes the packets sent by side `from` (0 or 1). Before attach().
  void set_shape(int from, LinkShape shape);
  std::uint64_t dropped() const;
  LinkCounters counters(int from) const;

 private:
  using Clock = std::chrono::steady_clock;
  struct InFlight {
    int to;
    std::vector<std::uint8_t> packet;
  };

  void carry(int from, std::span<const std::uint8_t> packet);
  void shape_locked(int from, std::span<const std::uint8_t> packet);
  void run_link();

  mutable std::mutex mutex_;
  std::condition_variable link_changed_;
  SctpAssociation* ends_[2] = {nullptr, nullptr};
  DropHook drop_;
  double loss_ = 0;
  std::mt19937 random_{7};
  bool reorder_ = false;
  std::uint64_t count_ = 0;
  std::uint64_t dropped_ = 0;
  std::optional<std::vector<std::uint8_t>> held_[2];

  std::optional<LinkShape> shape_[2];
  Clock::time_point bottleneck_free_[2]{};  // when the bottleneck has sent what it holds
  LinkCounters counters_[2];
  std::multimap<Clock::time_point, InFlight> in_flight_;  // by arrival; equal times keep their order
  bool stopping_ = false;
  std::thread link_;
};

}  // namespace molvex_platform::webrtc::testing
