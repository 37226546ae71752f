#pragma once
// Datagrams laid end to end in one buffer, handed from one thread to another in bursts. The
// producer appends under its owner's lock; the consumer swaps the whole batch for its own empty one
// and works through it outside the lock. The two buffers trade places and keep their capacity, so a
// transfer allocates nothing per datagram: per-packet vectors allocated on one thread and freed on
// another kept glibc growing and trimming its arenas (page faults and TLB flushes).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace molvex_platform::webrtc {

class PacketBatch {
 public:
  void append(std::span<const std::uint8_t> packet) {
    bytes_.insert(bytes_.end(), packet.begin(), packet.end());
    ends_.push_back(bytes_.size());
  }
  bool empty() const { return ends_.empty(); }
  std::size_t size() const { return ends_.size(); }
  std::span<const std::uint8_t> operator[](std::size_t i) const {
    std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return {bytes_.data() + begin, ends_[i] - begin};
  }
  // Keeps the capacity, unless a rare burst made it large.
  void clear() {
    bytes_.clear();
    ends_.clear();
    if (bytes_.capacity() > kKeptBytes) {
      bytes_.shrink_to_fit();
      ends_.shrink_to_fit();
    }
  }
  void swap(PacketBatch& other) noexcept {
    bytes_.swap(other.bytes_);
    ends_.swap(other.ends_);
  }

 private:
  static constexpr std::size_t kKeptBytes = 4 * 1024 * 1024;
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> ends_;
};

}  // namespace molvex_platform::webrtc
