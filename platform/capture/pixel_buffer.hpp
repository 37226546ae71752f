#pragma once
// One NV12 picture (4:2:0, Y plane then interleaved U/V, BT.709 limited range): what capture
// delivers and the encoder takes. Shared read-only once filled; holders keep it alive.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/capture/pixel_rect.hpp"

namespace molvex_platform::capture {

// Where a picture differs from an earlier one: every pixel outside `rects` holds the same bytes as
// the picture numbered `base`.
struct ChangedSince {
  std::uint64_t base = 0;
  std::vector<PixelRect> rects;
};

// Where a picture's pixels came from, as its producer knows it: what changed since each of a few
// pictures before it, the nearest first. An encoder that saw one of those last need not look at the
// rest of the picture again. A zero serial says nothing.
struct PictureOrigin {
  std::uint64_t serial = 0;  // this picture's number, unique in the process
  std::vector<ChangedSince> since;

  // The rectangles that may differ from the picture numbered `base`; null when not known.
  const std::vector<PixelRect>* changes_since(std::uint64_t base) const {
    if (base == 0) return nullptr;
    for (const ChangedSince& c : since) {
      if (c.base == base) return &c.rects;
    }
    return nullptr;
  }
};

class PixelBuffer {
 public:
  // Even width and height; rows padded to 64 bytes for the SIMD paths of the converters.
  PixelBuffer(std::uint32_t width, std::uint32_t height);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::size_t stride() const { return stride_; }  // bytes per row of both planes
  // Writing access forgets the origin and the instant: whoever rewrites the pixels says anew where
  // and when they came from.
  std::uint8_t* y() {
    forget();
    return data_.data();
  }
  std::uint8_t* uv() {
    forget();
    return data_.data() + stride_ * height_;
  }
  const std::uint8_t* y() const { return data_.data(); }
  const std::uint8_t* uv() const { return data_.data() + stride_ * height_; }

  std::uint8_t y_at(std::uint32_t x, std::uint32_t row) const { return y()[row * stride_ + x]; }
  // The chroma pair covering pixel (x, row).
  std::uint8_t u_at(std::uint32_t x, std::uint32_t row) const { return uv()[(row / 2) * stride_ + (x & ~1u)]; }
  std::uint8_t v_at(std::uint32_t x, std::uint32_t row) const { return uv()[(row / 2) * stride_ + (x | 1u)]; }

  // When the pixels were read from the screen: the moment the grab began (a slow grab shows the
  // screen as it was then). The clock's epoch when the producer does not say.
  std::chrono::steady_clock::time_point taken_at() const { return taken_at_; }
  void set_taken_at(std::chrono::steady_clock::time_point at) { taken_at_ = at; }

  const PictureOrigin& origin() const { return origin_; }
  // Set after the pixels are written.
  void set_origin(const PictureOrigin& origin) { origin_ = origin; }
  // A number no picture of this process had before (never 0).
  static std::uint64_t next_serial();

 private:
  void forget() {
    origin_ = {};
    taken_at_ = {};
  }

  std::uint32_t width_, height_;
  std::size_t stride_;
  std::vector<std::uint8_t> data_;
  PictureOrigin origin_;
  std::chrono::steady_clock::time_point taken_at_{};
};

using PixelBufferRef = std::shared_ptr<const PixelBuffer>;

}  // namespace molvex_platform::capture
