#include "platform/capture/nv12_rows.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace molvex_platform::capture {

namespace {

// BT.709 from full-range RGB to limited range, scaled by 2^15: Y = 16 + (219/255)(0.2126 R +
// 0.7152 G + 0.0722 B); the chroma rows sum to zero so that greys give exactly 128.
constexpr int kNv12YR = 5983, kNv12YG = 20127, kNv12YB = 2032;
constexpr int kNv12UR = -3298, kNv12UG = -11094, kNv12UB = 14392;
constexpr int kNv12VR = 14392, kNv12VG = -13073, kNv12VB = -1319;
constexpr int kNv12YAdd = (16 << 15) + (1 << 14);    // offset and rounding, one pixel
constexpr int kNv12CAdd = (128 << 17) + (1 << 16);   // the same for a sum of four pixels

// Pixel pairs [from, pairs) of one pair of rows.
inline void nv12_pairs_portable(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t from, std::uint32_t pairs,
                                std::uint8_t* ya, std::uint8_t* yb, std::uint8_t* uv) {
  auto luma = [](const std::uint8_t* p) {
    return std::uint8_t((kNv12YR * p[2] + kNv12YG * p[1] + kNv12YB * p[0] + kNv12YAdd) >> 15);
  };
  for (std::uint32_t i = from; i < pairs; ++i) {
    const std::uint8_t* p = a + 8 * i;
    const std::uint8_t* q = b + 8 * i;
    ya[2 * i] = luma(p);
    ya[2 * i + 1] = luma(p + 4);
    yb[2 * i] = luma(q);
    yb[2 * i + 1] = luma(q + 4);
    const int sb = p[0] + p[4] + q[0] + q[4], sg = p[1] + p[5] + q[1] + q[5], sr = p[2] + p[6] + q[2] + q[6];
    uv[2 * i] = std::uint8_t((kNv12UR * sr + kNv12UG * sg + kNv12UB * sb + kNv12CAdd) >> 17);
    uv[2 * i + 1] = std::uint8_t((kNv12VR * sr + kNv12VG * sg + kNv12VB * sb + kNv12CAdd) >> 17);
  }
}

#if defined(__x86_64__)
#define MOLVEX_NV12_AVX2 __attribute__((target("avx2"), always_inline)) inline

// Y of 8 pixels as 32-bit values, in order within each 128-bit half (0-3 | 4-7). `ky` holds the
// factors per pixel in 16-bit lanes B, G, R, X.
MOLVEX_NV12_AVX2 __m256i nv12_luma8(__m256i px, __m256i ky) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(px, zero), ky);
  __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(px, zero), ky);
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(lo, hi), _mm256_set1_epi32(kNv12YAdd)), 15);
}

// U, V of the four 2x2 blocks of 8 pixels of two rows, as 32-bit values (U0 V0 U1 V1 | U2 V2 U3 V3).
// A block's sum sits in both halves of a 64-bit lane: `kc` takes U from the first, V from the second.
MOLVEX_NV12_AVX2 __m256i nv12_chroma8(__m256i pa, __m256i pb, __m256i kc) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(pa, zero), _mm256_unpacklo_epi8(pb, zero));
  __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(pa, zero), _mm256_unpackhi_epi8(pb, zero));
  lo = _mm256_add_epi16(lo, _mm256_shuffle_epi32(lo, 0x4E));
  hi = _mm256_add_epi16(hi, _mm256_shuffle_epi32(hi, 0x4E));
  __m256i s = _mm256_hadd_epi32(_mm256_madd_epi16(lo, kc), _mm256_madd_epi16(hi, kc));
  return _mm256_srai_epi32(_mm256_add_epi32(s, _mm256_set1_epi32(kNv12CAdd)), 17);
}

// Four vectors of 8 values (each in the order above) to 32 bytes in order.
MOLVEX_NV12_AVX2 __m256i nv12_pack32(__m256i v0, __m256i v1, __m256i v2, __m256i v3) {
  __m256i w0 = _mm256_permute4x64_epi64(_mm256_packs_epi32(v0, v1), 0xD8);
  __m256i w1 = _mm256_permute4x64_epi64(_mm256_packs_epi32(v2, v3), 0xD8);
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(w0, w1), 0xD8);
}

// 32 pixels of two rows at a time; the rest as above. Same arithmetic, so the same bytes.
__attribute__((target("avx2"))) void nv12_pairs_avx2(const std::uint8_t* a, const std::uint8_t* b,
                                                      std::uint32_t pairs, std::uint8_t* ya, std::uint8_t* yb,
                                                      std::uint8_t* uv) {
  const __m256i ky = _mm256_setr_epi16(kNv12YB, kNv12YG, kNv12YR, 0, kNv12YB, kNv12YG, kNv12YR, 0, kNv12YB, kNv12YG,
                                       kNv12YR, 0, kNv12YB, kNv12YG, kNv12YR, 0);
  const __m256i kc = _mm256_setr_epi16(kNv12UB, kNv12UG, kNv12UR, 0, kNv12VB, kNv12VG, kNv12VR, 0, kNv12UB, kNv12UG,
                                       kNv12UR, 0, kNv12VB, kNv12VG, kNv12VR, 0);
  std::uint32_t i = 0;
  for (; i + 16 <= pairs; i += 16) {
    const auto* pa = reinterpret_cast<const __m256i*>(a + 8 * i);
    const auto* pb = reinterpret_cast<const __m256i*>(b + 8 * i);
    __m256i a0 = _mm256_loadu_si256(pa), a1 = _mm256_loadu_si256(pa + 1), a2 = _mm256_loadu_si256(pa + 2),
            a3 = _mm256_loadu_si256(pa + 3);
    __m256i b0 = _mm256_loadu_si256(pb), b1 = _mm256_loadu_si256(pb + 1), b2 = _mm256_loadu_si256(pb + 2),
            b3 = _mm256_loadu_si256(pb + 3);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(ya + 2 * i),
                        nv12_pack32(nv12_luma8(a0, ky), nv12_luma8(a1, ky), nv12_luma8(a2, ky), nv12_luma8(a3, ky)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(yb + 2 * i),
                        nv12_pack32(nv12_luma8(b0, ky), nv12_luma8(b1, ky), nv12_luma8(b2, ky), nv12_luma8(b3, ky)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + 2 * i),
                        nv12_pack32(nv12_chroma8(a0, b0, kc), nv12_chroma8(a1, b1, kc), nv12_chroma8(a2, b2, kc),
                                    nv12_chroma8(a3, b3, kc)));
  }
  nv12_pairs_portable(a, b, i, pairs, ya, yb, uv);
}

bool nv12_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

void bgrx_to_nv12_bt709_portable(const std::uint8_t* bgrx, std::size_t bgrx_stride, std::uint32_t width,
                                 std::uint32_t rows, std::uint8_t* y, std::uint8_t* uv, std::size_t stride) {
  for (std::uint32_t r = 0; r + 1 < rows; r += 2) {
    const std::uint8_t* a = bgrx + bgrx_stride * r;
    nv12_pairs_portable(a, a + bgrx_stride, 0, width / 2, y + stride * r, y + stride * (r + 1), uv + stride * (r / 2));
  }
}

void bgrx_to_nv12_bt709(const std::uint8_t* bgrx, std::size_t bgrx_stride, std::uint32_t width, std::uint32_t rows,
                        std::uint8_t* y, std::uint8_t* uv, std::size_t stride) {
#if defined(__x86_64__)
  if (nv12_has_avx2()) {
    for (std::uint32_t r = 0; r + 1 < rows; r += 2) {
      const std::uint8_t* a = bgrx + bgrx_stride * r;
      nv12_pairs_avx2(a, a + bgrx_stride, width / 2, y + stride * r, y + stride * (r + 1), uv + stride * (r / 2));
    }
    return;
  }
#endif
  bgrx_to_nv12_bt709_portable(bgrx, bgrx_stride, width, rows, y, uv, stride);
}

void bgrx_rows_to_nv12_bt709_portable(const std::uint8_t* bgrx, std::size_t bgrx_stride, std::uint32_t width,
                                      std::uint32_t row_begin, std::uint32_t row_end, std::uint8_t* y,
                                      std::uint8_t* uv, std::size_t stride) {
  if (row_end <= row_begin) return;
  bgrx_to_nv12_bt709_portable(bgrx + bgrx_stride * row_begin, bgrx_stride, width, row_end - row_begin,
                              y + stride * row_begin, uv + stride * (row_begin / 2), stride);
}

void bgrx_rows_to_nv12_bt709(const std::uint8_t* bgrx, std::size_t bgrx_stride, std::uint32_t width,
                             std::uint32_t row_begin, std::uint32_t row_end, std::uint8_t* y, std::uint8_t* uv,
                             std::size_t stride) {
  if (row_end <= row_begin) return;
  bgrx_to_nv12_bt709(bgrx + bgrx_stride * row_begin, bgrx_stride, width, row_end - row_begin,
                     y + stride * row_begin, uv + stride * (row_begin / 2), stride);
}

}  // namespace molvex_platform::capture
