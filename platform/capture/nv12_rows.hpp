#pragma once
// BGRX to NV12 without scaling, BT.709 limited range, for a band of rows: the capture converts only
// the rows the screen changed in. Each chroma sample is the mean of its 2x2 pixels.
#include <cstddef>
#include <cstdint>

namespace molvex_platform::capture {

// Rows [row_begin, row_end) of a picture `width` wide (both bounds and width even): from `bgrx`
// (the whole picture, `bgrx_stride` bytes a row) into the whole picture's planes `y` and `uv`
// (`stride` bytes a row each).
void bgrx_rows_to_nv12_bt709(const std::uint8_t* bgrx, std::size_t bgrx_stride, std::uint32_t width,
                             std::uint32_t row_begin, std::uint32_t row_end, std::uint8_t* y, std::uint8_t* uv,
                             std::size_t stride);

// A rectangle `width` x `rows` pixels (both even) whose top-left pixel is at `bgrx` (`bgrx_stride`
// bytes a row), into the planes at `y` and `uv`: the rectangle's first luma byte and its first
// chroma pair (`stride` bytes a row each).
void bgrx_to_nv12_bt709(const std::uint8_t* bgrx, std::size_t bgrx_stride, std::uint32_t width, std::uint32_t rows,
                        std::uint8_t* y, std::uint8_t* uv, std::size_t stride);
void bgrx_to_nv12_bt709_portable(const std::uint8_t* bgrx, std::size_t bgrx_stride, std::uint32_t width,
                                 std::uint32_t rows, std::uint8_t* y, std::uint8_t* uv, std::size_t stride);

// The portable version alone (the SIMD one must give the same bytes).
void bgrx_rows_to_nv12_bt709_portable(const std::uint8_t* bgrx, std::size_t bgrx_stride, std::uint32_t width,
                                      std::uint32_t row_begin, std::uint32_t row_end, std::uint8_t* y,
                                      std::uint8_t* uv, std::size_t stride);

}  // namespace molvex_platform::capture
