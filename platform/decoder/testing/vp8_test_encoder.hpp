#pragma once
// A VP8 encoder for tests and benchmarks only (libvpx), so they need no libvpx headers themselves.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace molvex_platform::decoder::testing {

struct Vp8EncodedFrame {
  std::vector<std::uint8_t> data;
  bool key = false;
};

class Vp8TestEncoder {
 public:
  // Real-time, one thread, high quality so flat areas come back nearly exact.
  Vp8TestEncoder(std::uint32_t width, std::uint32_t height, std::uint32_t bitrate_kbps = 8000);
  ~Vp8TestEncoder();
  Vp8TestEncoder(const Vp8TestEncoder&) = delete;
  Vp8TestEncoder& operator=(const Vp8TestEncoder&) = delete;
  bool ok() const;
  // I420 planes packed: Y (w x h), U and V ((w+1)/2 x (h+1)/2).
  std::vector<Vp8EncodedFrame> encode(std::span<const std::uint8_t> i420, bool force_key);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace molvex_platform::decoder::testing
