#pragma once
// Reuses NV12 buffers of one size and bounds how many are out at once: a 1080p buffer is 3 MB,
// and allocating one per frame costs page faults on every frame.
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/capture/pixel_buffer.hpp"

namespace molvex_platform::capture {

class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
 public:
  PixelBufferPool(std::uint32_t width, std::uint32_t height, std::size_t depth)
      : width_(width), height_(height), depth_(depth) {}

  // A buffer to fill, or null when `depth` buffers are still held downstream.
  std::shared_ptr<PixelBuffer> acquire();
  // Makes one more buffer ahead of need (its pages touched) while fewer than `warm` exist; false
  // when there are enough. For idle moments: a grab into a fresh buffer pays its page faults.
  bool warm_one(std::size_t warm);

 private:
  void give_back(PixelBuffer* buffer);

  std::uint32_t width_, height_;
  std::size_t depth_;
  std::mutex mutex_;
  std::size_t out_ = 0;
  std::size_t made_ = 0;  // buffers in existence, out or free
  std::vector<std::unique_ptr<PixelBuffer>> free_;
};

}  // namespace molvex_platform::capture
