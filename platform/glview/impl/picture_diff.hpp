#pragma once
// Where a decoded picture differs from the one before it, by 16x16 blocks (a macroblock and its two
// 8x8 chroma blocks): the presenters then convert, scale, upload and paint only those parts. The
// comparison is a memcmp per row, per block only in rows that differ, against a copy of the last
// picture in which only the changed parts are written again. Rows of blocks the decoder knows to be
// unchanged since the picture numbered before are not compared, when that picture was the last one
// given.
#include <cstdint>
#include <optional>
#include <vector>

#include <cairo.h>

#include "platform/glview/picture_view.hpp"

namespace molvex_platform::glview {

class PictureDiff {
 public:
  // At most this many parts: each costs a conversion call and a paint request, and close ones are
  // joined anyway.
  static constexpr std::size_t kMostRects = 8;

  // The parts of `frame` (picture pixels: whole blocks, clipped to the picture, starting on even
  // pixels) that differ from the last picture given; empty when none does. None when there was no
  // last picture of this size: all of it is new.
  std::optional<std::vector<cairo_rectangle_int_t>> update(const PictureFrame& frame);
  // Forgets the last picture.
  void reset();
  // Makes room for a first picture of this size (its memory touched, so the first update does not
  // wait for the system to hand it pages); what update reports stays the same.
  void prepare(int width, int height);

 private:
  int width_ = 0, height_ = 0;
  std::uint64_t sequence_ = 0;           // the decoder's number for the last picture; 0: none
  std::vector<std::uint8_t> y_, u_, v_;  // the last picture, rows packed
  std::vector<std::uint8_t> changed_;    // per block of one block row
};

}  // namespace molvex_platform::glview
