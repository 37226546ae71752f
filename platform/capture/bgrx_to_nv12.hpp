#pragma once
// BGRX (the X server's 32-bit TrueColor layout) to NV12, BT.709 limited range, with scaling.
// One converter per stream; one caller at a time. At the same size with BT.709 it converts on the
// caller's thread with our own SIMD rows (a third of swscale's time on one core instead of four),
// one rectangle at a time if asked; scaling goes through libswscale on a few threads.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/capture/pixel_buffer.hpp"

struct SwsContext;  // libswscale's, kept opaque here
struct AVFrame;

namespace molvex_platform::capture {

class BgrxToNv12 {
 public:
  // None when the conversion cannot be set up. `bt709` false keeps the library's default matrix.
  static std::unique_ptr<BgrxToNv12> create(std::uint32_t src_width, std::uint32_t src_height,
                                            std::uint32_t dst_width, std::uint32_t dst_height, bool bt709);
  ~BgrxToNv12();
  BgrxToNv12(const BgrxToNv12&) = delete;
  BgrxToNv12& operator=(const BgrxToNv12&) = delete;

  void convert(const std::uint8_t* bgrx, int stride_bytes, PixelBuffer& out);
  // True when convert_rect may be used: the picture is not scaled.
  bool converts_parts() const { return !sws_; }
  // One rectangle of the picture (even edges, inside it) whose top-left pixel is at `bgrx`, into the
  // same place of `out`; only when converts_parts().
  void convert_rect(const std::uint8_t* bgrx, int stride_bytes, const PixelRect& rect, PixelBuffer& out);
  // Set when the BT.709 matrix was refused and the default one is used.
  const std::optional<std::string>& color_matrix_error() const { return color_matrix_error_; }

 private:
  BgrxToNv12() = default;
  ::SwsContext* sws_ = nullptr;
  ::AVFrame* src_frame_ = nullptr;  // reused descriptions of the two pictures
  ::AVFrame* dst_frame_ = nullptr;
  std::uint32_t src_width_ = 0, src_height_ = 0;
  std::optional<std::string> color_matrix_error_;
};

}  // namespace molvex_platform::capture
