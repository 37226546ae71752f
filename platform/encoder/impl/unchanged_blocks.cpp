#include "unchanged_blocks.hpp"

#include <algorithm>
#include <cstring>

namespace molvex_platform::encoder {

namespace {

constexpr std::uint32_t kUnchangedBlockSize = 16;

bool block_bytes_equal(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t bytes) {
  if (bytes != kUnchangedBlockSize) return std::memcmp(a, b, bytes) == 0;
  std::uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a, 8);
  std::memcpy(&a1, a + 8, 8);
  std::memcpy(&b0, b, 8);
  std::memcpy(&b1, b + 8, 8);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// Keeps in `same` the blocks whose 16 bytes (fewer in the last block) of this row agree.
void keep_equal_blocks(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t bytes, std::vector<std::uint32_t>& same) {
  std::size_t kept = 0;
  for (std::uint32_t block : same) {
    const std::uint32_t at = block * kUnchangedBlockSize;
    if (block_bytes_equal(a + at, b + at, std::min(kUnchangedBlockSize, bytes - at))) same[kept++] = block;
  }
  same.resize(kept);
}

}  // namespace

void find_unchanged_blocks(const capture::PixelBuffer& now, const capture::PixelBuffer& before,
                           const std::vector<capture::PixelRect>& areas, std::vector<std::uint8_t>& out) {
  const std::uint32_t width = now.width(), height = now.height();
  const std::uint32_t columns = (width + kUnchangedBlockSize - 1) / kUnchangedBlockSize, rows = (height + kUnchangedBlockSize - 1) / kUnchangedBlockSize;
  out.assign(std::size_t(columns) * rows, 1);
  if (before.width() != width || before.height() != height) {
    std::fill(out.begin(), out.end(), std::uint8_t(0));
    return;
  }
  // The blocks the areas meet are the ones looked at; each is marked 0 until found equal.
  const capture::PixelRect picture{0, 0, width, height};
  for (const capture::PixelRect& area : areas) {
    const capture::PixelRect a = capture::intersect(area, picture);
    if (a.empty()) continue;
    for (std::uint32_t r = a.y / kUnchangedBlockSize; r <= (a.bottom() - 1) / kUnchangedBlockSize; ++r) {
      std::fill(out.begin() + std::ptrdiff_t(std::size_t(r) * columns + a.x / kUnchangedBlockSize),
                out.begin() + std::ptrdiff_t(std::size_t(r) * columns + (a.right() - 1) / kUnchangedBlockSize + 1),
                std::uint8_t(0));
    }
  }
  // Blocks still equal so far in their block row: a block that differs is not looked at again,
  // so a row that changed everywhere costs about one compare a block.
  std::vector<std::uint32_t> same;
  same.reserve(columns);
  const std::size_t stride_now = now.stride(), stride_before = before.stride();
  for (std::uint32_t block_row = 0; block_row < rows; ++block_row) {
    std::uint8_t* flags = out.data() + std::size_t(block_row) * columns;
    same.clear();
    for (std::uint32_t i = 0; i < columns; ++i) {
      if (!flags[i]) same.push_back(i);
    }
    const std::uint32_t top = block_row * kUnchangedBlockSize, bottom = std::min(top + kUnchangedBlockSize, height);
    for (std::uint32_t y = top; y < bottom && !same.empty(); ++y) {
      keep_equal_blocks(now.y() + y * stride_now, before.y() + y * stride_before, width, same);
    }
    // Interleaved U and V: a block's chroma is as many bytes wide as its luma, half as tall.
    for (std::uint32_t y = top / 2; y < (bottom + 1) / 2 && !same.empty(); ++y) {
      keep_equal_blocks(now.uv() + y * stride_now, before.uv() + y * stride_before, width, same);
    }
    for (std::uint32_t block : same) flags[block] = 1;
  }
}

std::vector<capture::PixelRect> areas_to_compare(const capture::PixelBuffer& now, const capture::PixelBuffer& before) {
  if (&now == &before) return {};
  const std::uint64_t seen = before.origin().serial;
  if (seen != 0 && now.origin().serial == seen) return {};
  if (const auto* changed = now.origin().changes_since(seen)) return *changed;
  return {{0, 0, now.width(), now.height()}};
}

}  // namespace molvex_platform::encoder
