#pragma once
// One NV12 picture (4:2:0, Y plane then interleaved U/V, BT.709 limited range): what capture
// delivers and the encoder takes. Shared read-only once filled; holders keep it alive.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace molvex_platform::capture {

class PixelBuffer {
 public:
  // Even width and height; rows padded to 64 bytes for the SIMD paths of the converters.
  PixelBuffer(std::uint32_t width, std::uint32_t height);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::size_t stride() const { return stride_; }  // bytes per row of both planes
  std::uint8_t* y() { return data_.data(); }
  std::uint8_t* uv() { return data_.data() + stride_ * height_; }
  const std::uint8_t* y() const { return data_.data(); }
  const std::uint8_t* uv() const { return data_.data() + stride_ * height_; }

  std::uint8_t y_at(std::uint32_t x, std::uint32_t row) const { return y()[row * stride_ + x]; }
  // The chroma pair covering pixel (x, row).
  std::uint8_t u_at(std::uint32_t x, std::uint32_t row) const { return uv()[(row / 2) * stride_ + (x & ~1u)]; }
  std::uint8_t v_at(std::uint32_t x, std::uint32_t row) const { return uv()[(row / 2) * stride_ + (x | 1u)]; }

 private:
  std::uint32_t width_, height_;
  std::size_t stride_;
  std::vector<std::uint8_t> data_;
};

using PixelBufferRef = std::shared_ptr<const PixelBuffer>;

}  // namespace molvex_platform::capture
