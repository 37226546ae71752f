#pragma once
// Which 16x16 blocks of a picture hold the same bytes as the picture encoded before it: an
// encoder told so skips their analysis, and most of a screen does not change between frames.
#include <cstdint>
#include <vector>

#include "platform/capture/pixel_buffer.hpp"

namespace molvex_platform::encoder {

// One byte per block (the last column and row of blocks may be partial), rows of blocks top to
// bottom: 1 where `now` and `before` (the same size) agree in every luma and chroma byte of the
// block. Only blocks meeting `areas` are compared; the others are taken to be unchanged, as the
// picture's origin says they are.
void find_unchanged_blocks(const capture::PixelBuffer& now, const capture::PixelBuffer& before,
                           const std::vector<capture::PixelRect>& areas, std::vector<std::uint8_t>& out);

// The parts of `now` that may differ from `before`: what its origin says changed since `before`,
// all of it when it says nothing of `before`; none when they are one and the same picture.
std::vector<capture::PixelRect> areas_to_compare(const capture::PixelBuffer& now, const capture::PixelBuffer& before);

}  // namespace molvex_platform::encoder
