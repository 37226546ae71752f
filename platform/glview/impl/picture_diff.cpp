/*
 * Finds which 16x16 blocks of a new picture differ from the last one, against a row-packed copy of
 * it in y_, u_ and v_. update works one band of block rows at a time. It marks changed block
 * columns from luma rows and then chroma rows, copies that band's changed span into the copy, and
 * joins spans into at most kMostRects rectangles. An invalid picture resets the state; a new size
 * copies the whole picture. In both cases update returns none, meaning all of it changed. prepare
 * only sizes the buffers.
 */
#include "picture_diff.hpp"

#include <algorithm>
#include <cstring>

namespace molvex_platform::glview {
namespace {

// Luma pixels per block side; chroma blocks are half that, 8.
constexpr int kBlock = 16;

// Marks the blocks of one row (`segment` bytes per block) in which `now` differs from `last`.
bool mark_row(const std::uint8_t* now, const std::uint8_t* last, int width, int segment,
              std::vector<std::uint8_t>& changed) {
  // One memcmp over the whole row skips the per-block checks when nothing in it changed.
  if (std::memcmp(now, last, static_cast<std::size_t>(width)) == 0) return false;
  bool any = false;
  for (std::size_t b = 0; b < changed.size(); ++b) {
    const int x = static_cast<int>(b) * segment;
    // A block already marked needs no compare, and a block starting past the row has nothing to
    // compare.
    if (changed[b] || x >= width) continue;
    // The last block may be short: with a width of 20, block 1 compares 4 bytes.
    const int n = std::min(segment, width - x);
    if (std::memcmp(now + x, last + x, static_cast<std::size_t>(n)) != 0) changed[b] = 1, any = true;
  }
  return any;
}

// Copies `w` bytes at column `x` from rows y..y+h-1, with each side using its own stride.
void copy_rows(const std::uint8_t* src, int src_stride, std::uint8_t* dst, int dst_stride, int x, int y, int w, int h) {
  for (int r = y; r < y + h; ++r) {
    std::memcpy(dst + static_cast<std::ptrdiff_t>(r) * dst_stride + x, src + static_cast<std::ptrdiff_t>(r) * src_stride + x,
                static_cast<std::size_t>(w));
  }
}

}  // namespace

// A sequence of 0 means no last picture, so the next picture cannot count as following one.
void PictureDiff::reset() {
  width_ = height_ = 0;
  sequence_ = 0;
  y_.clear();
  u_.clear();
  v_.clear();
}

void PictureDiff::prepare(int w, int h) {
  // width_ and height_ stay unchanged, so the next update still sees a new size and copies the
  // whole picture.
  if (w <= 0 || h <= 0 || (w == width_ && h == height_)) return;
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  // Only the buffers: without a last picture the first update still reports all of it as new.
  y_.resize(static_cast<std::size_t>(w) * h);
  u_.resize(static_cast<std::size_t>(cw) * ch);
  v_.resize(u_.size());
}

std::optional<std::vector<cairo_rectangle_int_t>> PictureDiff::update(const PictureFrame& f) {
  const int w = f.width, h = f.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
  if (w <= 0 || h <= 0 || !f.y || !f.u || !f.v) {
    reset();
    return std::nullopt;
  }
  const int block_rows = (h + kBlock - 1) / kBlock;
  // Rows marked still are trusted only when this picture is numbered exactly one after the last
  // given and there is one flag per block row; for example, 1080 rows need 68 flags.
  const bool follows = f.sequence != 0 && f.sequence == sequence_ + 1 &&
                       f.still_rows.size() == static_cast<std::size_t>(block_rows);
  // Recorded even when the size changes, so the next picture can follow this one.
  sequence_ = f.sequence;
  if (w != width_ || h != height_) {
    width_ = w;
    height_ = h;
    y_.resize(static_cast<std::size_t>(w) * h);
    u_.resize(static_cast<std::size_t>(cw) * ch);
    v_.resize(u_.size());
    // Each plane is stored packed, with its width as its stride.
    copy_rows(f.y, f.y_stride, y_.data(), w, 0, 0, w, h);
    copy_rows(f.u, f.u_stride, u_.data(), cw, 0, 0, cw, ch);
    copy_rows(f.v, f.v_stride, v_.data(), cw, 0, 0, cw, ch);
    return std::nullopt;
  }
  std::vector<cairo_rectangle_int_t> rects;
  const int blocks = (w + kBlock - 1) / kBlock;
  for (int by = 0; by * kBlock < h; ++by) {
    if (follows && f.still_rows[static_cast<std::size_t>(by)]) continue;
    // The marks are per band, cleared for each block row.
    changed_.assign(static_cast<std::size_t>(blocks), 0);
    bool any = false;
    const int y0 = by * kBlock, y1 = std::min(h, y0 + kBlock);
    // Once every block of the row has changed, the rest of its rows need no look.
    auto all = [&] { return std::find(changed_.begin(), changed_.end(), 0) == changed_.end(); };
    for (int y = y0; y < y1; ++y) {
      if (mark_row(f.y + static_cast<std::ptrdiff_t>(y) * f.y_stride, y_.data() + static_cast<std::ptrdiff_t>(y) * w, w,
                   kBlock, changed_)) {
        any = true;
        // Once every block is marked, further luma rows cannot add anything.
        if (all()) break;
      }
    }
    // These are the chroma rows of the band, rounded up and clipped to `ch`; for example, a last
    // band 1072-1081 of a 1081-row picture covers 536-540. Chroma uses 8-byte segments, so block b
    // still means the same 16 luma columns.
    for (int y = y0 / 2; y < std::min(ch, y1 / 2 + (y1 & 1)) && !(any && all()); ++y) {
      any |= mark_row(f.u + static_cast<std::ptrdiff_t>(y) * f.u_stride, u_.data() + static_cast<std::ptrdiff_t>(y) * cw, cw,
                      kBlock / 2, changed_);
      any |= mark_row(f.v + static_cast<std::ptrdiff_t>(y) * f.v_stride, v_.data() + static_cast<std::ptrdiff_t>(y) * cw, cw,
                      kBlock / 2, changed_);
    }
    // In an unchanged band the copy is left as it is and no part is added.
    if (!any) continue;
    // `last` is one past the last changed block. The span covers everything from the first to the
    // last changed block, including unchanged blocks between them.
    const auto first = std::find(changed_.begin(), changed_.end(), 1) - changed_.begin();
    const auto last = changed_.rend() - std::find(changed_.rbegin(), changed_.rend(), 1);
    const int x0 = static_cast<int>(first) * kBlock, x1 = std::min(w, static_cast<int>(last) * kBlock);
    // The last picture takes this part of the new one.
    const int cx0 = x0 / 2, cx1 = (x1 + 1) / 2, cy0 = y0 / 2, cy1 = (y1 + 1) / 2;
    copy_rows(f.y, f.y_stride, y_.data(), w, x0, y0, x1 - x0, y1 - y0);
    copy_rows(f.u, f.u_stride, u_.data(), cw, cx0, cy0, cx1 - cx0, cy1 - cy0);
    copy_rows(f.v, f.v_stride, v_.data(), cw, cx0, cy0, cx1 - cx0, cy1 - cy0);
    cairo_rectangle_int_t* prev = rects.empty() ? nullptr : &rects.back();
    // Block rows that touch become one part; beyond the most parts, everything joins the last.
    if (prev && (prev->y + prev->height == y0 || rects.size() == kMostRects)) {
      const int left = std::min(prev->x, x0), right = std::max(prev->x + prev->width, x1);
      prev->x = left;
      prev->width = right - left;
      prev->height = y1 - prev->y;
    } else {
      rects.push_back({x0, y0, x1 - x0, y1 - y0});
    }
  }
  // An empty vector means nothing changed, which differs from none, meaning everything changed.
  return rects;
}

}  // namespace molvex_platform::glview
