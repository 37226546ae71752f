#pragma once
// Two associations joined in memory, as DTLS would join them: each packet one goes to the other's
// receive(). A hook sees every packet first and may drop it; with reordering on, every few packets
// one is held back and sent after the next. Safe from any thread; detach() before the ends go away.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "platform/webrtc/sctp/sctp_association.hpp"

namespace molvex_platform::webrtc::testing {

class DatagramPipe {
 public:
  // Gets the sending side (0 or 1) and the packet; true drops it.
  using DropHook = std::function<bool(int from, std::span<const std::uint8_t> packet)>;

  std::function<void(std::span<const std::uint8_t>)> sender(int from);
  void attach(SctpAssociation* end0, SctpAssociation* end1);
  void detach();
  void set_drop(DropHook hook);
  // Drops each packet with this probability (seeded, so a failure repeats).
  void set_loss(double probability, std::uint32_t seed = 7);
  void set_reorder(bool on);
  std::uint64_t dropped() const;

 private:
  void carry(int from, std::span<const std::uint8_t> packet);

  mutable std::mutex mutex_;
  SctpAssociation* ends_[2] = {nullptr, nullptr};
  DropHook drop_;
  double loss_ = 0;
  std::mt19937 random_{7};
  bool reorder_ = false;
  std::uint64_t count_ = 0;
  std::uint64_t dropped_ = 0;
  std::optional<std::vector<std::uint8_t>> held_[2];
};

}  // namespace molvex_platform::webrtc::testing
