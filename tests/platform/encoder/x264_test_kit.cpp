/*
 * Builds the synthetic pictures and measures shared by the libx264 backend tests: a noisy moving
 * gradient, a ramp, text pages, an animated region and pasted windows, plus NAL types of Annex B
 * access units and block-level luma comparisons. Pictures derived from another one copy it and get
 * a fresh serial; when only part changed, the origin also names the source serial and the changed
 * rectangle. settle_still_page drives a DecodedSession one frame at a time and reads the decoder's
 * luma and per-block quantisers after each encode.
 */
#include "tests/platform/encoder/x264_test_kit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "core/base/log.hpp"

#include "platform/encoder/impl/annexb_split.hpp"

namespace x264_test_kit {

namespace {
// With MOLVEX_LOG_STDERR set, the encoder's log (MOLVEX_LOG, e.g. molvex_platform::encoder=trace)
// goes to standard error: each frame's quantiser, changed and re-coded blocks and size.
const bool kLogInstalled =
    std::getenv("MOLVEX_LOG_STDERR") && molvex_core::log::install(molvex_core::log::logger_config_from_env(std::nullopt));
}  // namespace

std::shared_ptr<PixelBuffer> picture(int index, std::mt19937& rng, std::uint32_t w, std::uint32_t h) {
  auto pic = std::make_shared<PixelBuffer>(w, h);
  std::uniform_int_distribution<int> noise(0, 60);
  for (std::uint32_t y = 0; y < h; ++y) {
    // Luma is 40, plus a diagonal term from 0 to 127, plus noise from 0 to 60, so it peaks at 227
    // and fits a byte. The index*7 term shifts the gradient every frame: at index 1, pixel (0,0)
    // is 47 plus noise.
    for (std::uint32_t x = 0; x < w; ++x) pic->y()[y * pic->stride() + x] = std::uint8_t(40 + ((x + y + index * 7) % 128) + noise(rng));
  }
  // The chroma plane is interleaved, holding h/2 rows of w bytes at the luma stride, with values
  // from 100 to 130.
  for (std::uint32_t y = 0; y < h / 2; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) pic->uv()[y * pic->stride() + x] = std::uint8_t(100 + noise(rng) / 2);
  }
  return pic;
}

std::vector<int> nal_types(const Bytes& access_unit) {
  std::vector<int> types;
  // Each NAL's first byte is read as the H.264 header, whose low five bits are nal_unit_type.
  for (auto nal : molvex_platform::encoder::split_annexb(access_unit)) types.push_back(nal[0] & 0x1f);
  return types;
}

std::shared_ptr<PixelBuffer> ramp(std::uint32_t w, std::uint32_t h) {
  auto pic = std::make_shared<PixelBuffer>(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) pic->y()[y * pic->stride() + x] = std::uint8_t(40 + (x + y) / 4);
  }
  // A chroma value of 128 is neutral, so the ramp is grey.
  std::fill(pic->uv(), pic->uv() + pic->stride() * h / 2, std::uint8_t(128));
  return pic;
}

std::shared_ptr<PixelBuffer> painted(const PixelBuffer& from, std::uint32_t begin, std::uint32_t end,
                                     std::uint8_t luma) {
  auto pic = std::make_shared<PixelBuffer>(from);
  for (std::uint32_t y = begin; y < end; ++y) std::fill_n(pic->y() + y * pic->stride(), pic->width(), luma);
  // The origin holds one rectangle spanning the full width: begin=64 and end=96 give (0, 64,
  // width, 32), tied to from's serial.
  pic->set_origin({PixelBuffer::next_serial(), {{from.origin().serial, {{0, begin, from.width(), end - begin}}}}});
  return pic;
}

std::shared_ptr<PixelBuffer> numbered(std::shared_ptr<PixelBuffer> pic) {
  // The picture gets a fresh serial with no source entry, so nothing links it to earlier pictures.
  pic->set_origin({PixelBuffer::next_serial(), {}});
  return pic;
}

// decoded is a tightly packed w*h plane, as Decoder::decode fills it, so it is indexed by w, not
// by the stride.
double worst_block_error(const std::vector<std::uint8_t>& decoded, const PixelBuffer& source) {
  double worst = 0;
  const std::uint32_t w = source.width(), h = source.height();
  for (std::uint32_t by = 0; by < h; by += 16) {
    for (std::uint32_t bx = 0; bx < w; bx += 16) {
      double sum = 0;
      int n = 0;
      for (std::uint32_t y = by; y < std::min(by + 16, h); ++y) {
        // Edge blocks are clipped, and n counts only pixels inside the picture. At height 360, the
        // last block row covers rows 352 to 359, so n=128.
        for (std::uint32_t x = bx; x < std::min(bx + 16, w); ++x, ++n) {
          sum += std::abs(int(decoded[y * w + x]) - int(source.y_at(x, y)));
        }
      }
      worst = std::max(worst, sum / n);
    }
  }
  return worst;
}

std::shared_ptr<PixelBuffer> text_page(std::uint32_t w, std::uint32_t h, unsigned seed) {
  auto pic = std::make_shared<PixelBuffer>(w, h);
  std::fill(pic->y(), pic->y() + pic->stride() * h, std::uint8_t(235));
  std::fill(pic->uv(), pic->uv() + pic->stride() * h / 2, std::uint8_t(128));
  std::mt19937 rng(seed);
  // Text lines sit every 18 rows and are 14 tall; cells are 8 wide, starting at x=4.
  for (std::uint32_t top = 2; top + 14 <= h; top += 18) {
    if (rng() % 6 == 0) continue;  // a blank line
    for (std::uint32_t left = 4; left + 8 <= w; left += 8) {
      if (rng() % 7 == 0) continue;  // a space
      for (int stroke = 0; stroke < 3; ++stroke) {
        const bool across = rng() % 2;
        // Each of three strokes is either a 6-pixel horizontal bar from left at a random row y, or
        // a 10-pixel vertical bar from top at a random column x. The std::min calls keep strokes
        // inside the picture.
        const std::uint32_t x = left + rng() % 7, y = top + 1 + rng() % 11;
        for (std::uint32_t i = 0; i < (across ? 6u : 10u); ++i) {
          const std::uint32_t px = across ? std::min(left + i, w - 1) : x, py = across ? y : std::min(top + i, h - 1);
          pic->y()[py * pic->stride() + px] = 30;
        }
      }
    }
  }
  return pic;
}

int settle_still_page(DecodedSession& run, const std::shared_ptr<PixelBuffer>& page, int from, int to, int still_qp,
                      std::int64_t step) {
  const std::uint32_t w = page->width(), columns = w / 16;
  // shown_qp starts from the decoder's last quantisers. A block's entry changes only when a frame
  // alters its pixels, so it keeps the quantiser of the frame that last drew it.
  std::vector<int> shown_qp = run.decoder.block_qp;
  std::vector<std::uint8_t> before = run.decoder.luma;
  int settled_at = -1;
  for (int i = from; i <= to; ++i) {
    EXPECT_EQ(run.session->encode(page, i * step, false), 0);
    for (std::uint32_t b = 0; b < shown_qp.size(); ++b) {
      const std::uint32_t bx = (b % columns) * 16, by = (b / columns) * 16;
      bool moved = false;
      for (std::uint32_t y = by; y < by + 16 && !moved; ++y) {
        moved = !std::equal(before.begin() + y * w + bx, before.begin() + y * w + bx + 16, run.decoder.luma.begin() + y * w + bx);
      }
      if (moved) shown_qp[b] = run.decoder.block_qp[b];
    }
    before = run.decoder.luma;
    // First gate: every block's mean error must be under 6.
    bool settled = worst_block_error(run.decoder.luma, *page) < 6.0;
    for (std::uint32_t b = 0; b < shown_qp.size() && settled; ++b) {
      const std::uint32_t bx = (b % columns) * 16, by = (b / columns) * 16;
      int sum = 0;
      for (std::uint32_t y = by; y < by + 16; ++y) {
        for (std::uint32_t x = bx; x < bx + 16; ++x) sum += std::abs(int(run.decoder.luma[y * w + x]) - int(page->y_at(x, y)));
      }
      // A block passes if it was shown at still_qp or finer, or if its total error is at most 256,
      // which is a mean of 1 over 256 pixels.
      settled = shown_qp[b] <= still_qp || sum <= 256;
    }
    // Only the first settled frame is recorded, but encoding continues through to.
    if (settled && settled_at < 0) settled_at = i;
  }
  return settled_at;
}

int coarsest_in_rows(const Decoder& decoder, std::uint32_t top, std::uint32_t bottom) {
  // Columns round up: width 640 gives 40 and width 650 gives 41.
  const std::uint32_t columns = std::uint32_t(decoder.width + 15) / 16;
  int coarsest = -1;
  // Block rows span top/16 up to bottom/16. With top=32, bottom=80 and 40 columns, indices run 80
  // to 199. The result is -1 when no block is covered.
  for (std::uint32_t b = (top / 16) * columns; b < (bottom / 16) * columns && b < decoder.block_qp.size(); ++b) {
    coarsest = std::max(coarsest, decoder.block_qp[b]);
  }
  return coarsest;
}

std::shared_ptr<PixelBuffer> with_animation(const PixelBuffer& under, int index, std::mt19937& rng) {
  // The region spans x 400–623 and y 16–143, which fits inside 640x360.
  constexpr std::uint32_t kX = 400, kY = 16, kW = 224, kH = 128;
  auto pic = std::make_shared<PixelBuffer>(under);
  std::uniform_int_distribution<int> grain(-6, 6);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      // The waves shift with index; grain of ±6 is added, then the value is clamped to 0–255.
      const double v = 120 + 50 * std::sin((x + 4.0 * index) / 20.0) + 30 * std::sin((y + x / 2.0 + 3.0 * index) / 13.0);
      pic->y()[(kY + y) * pic->stride() + kX + x] = std::uint8_t(std::clamp(int(v) + grain(rng), 0, 255));
    }
  }
  for (std::uint32_t y = 0; y < kH / 2; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      // Chroma rows start at kY/2 because the interleaved plane has half the luma height.
      pic->uv()[(kY / 2 + y) * pic->stride() + kX + x] = std::uint8_t(128 + 40 * std::sin((x + y + 5.0 * index) / 17.0));
    }
  }
  pic->set_origin({PixelBuffer::next_serial(), {}});
  return pic;
}

std::shared_ptr<PixelBuffer> with_window(const PixelBuffer& under, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                         std::uint32_t h, unsigned seed) {
  // Only luma is copied from the text page, so chroma keeps under's values.
  auto text = text_page(under.width(), under.height(), seed);
  auto pic = std::make_shared<PixelBuffer>(under);
  for (std::uint32_t r = y; r < y + h; ++r) std::copy_n(text->y() + r * text->stride() + x, w, pic->y() + r * pic->stride() + x);
  pic->set_origin({PixelBuffer::next_serial(), {{under.origin().serial, {{x, y, w, h}}}}});
  return pic;
}

}  // namespace x264_test_kit
