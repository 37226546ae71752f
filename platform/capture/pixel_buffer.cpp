/*
 * Keeps one picture's two planes in a single vector and hands out picture serials shared by the
 * whole process.
 */
#include "platform/capture/pixel_buffer.hpp"

#include <atomic>

namespace molvex_platform::capture {

PixelBuffer::PixelBuffer(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), stride_((std::size_t(width) + 63) & ~std::size_t(63)) {
  data_.resize(stride_ * height_ + stride_ * ((height_ + 1) / 2));
}

std::uint64_t PixelBuffer::next_serial() {
  static std::atomic<std::uint64_t> last{0};
  // The atomic add gives each call its own value, and adding 1 means the first serial is 1, so 0
  // is never handed out.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace molvex_platform::capture
