/*
 * Names the pointer's current shape by matching its image against a table built lazily from the
 * cursor theme and the core cursor font. cursor_snapshot fills the StandardCursorTable on its
 * first call through fill, which hashes each theme image in full and each core glyph by its
 * opacity mask. If neither list holds an arrow, it turns shape reporting off for good. Each later
 * call signs the current image and tries, in order, an exact theme match, a glyph mask match and
 * then a theme match on geometry alone.
 */
#include "media/cursor_shape.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "core/base/log.hpp"

namespace molvex_media {

namespace {

constexpr std::string_view kCursorShapeLog = "molvex_media::cursor";

// SipHash-1-3 under an all-zero key, over the byte count (64-bit little-endian) and then the bytes.
std::uint64_t image_hash(const std::vector<std::uint32_t>& argb) {
  // Fetched once per process; if the fetch fails, the static stays null and every later call
  // returns 0.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (!mac) return 0;
  std::vector<std::uint8_t> bytes;
  // Byte count of the pixels, e.g. 2 pixels give 8. It goes first, low byte first, then each pixel
  // low byte first, so the bytes hashed do not depend on host byte order.
  std::uint64_t count = std::uint64_t(argb.size()) * 4;
  bytes.reserve(8 + count);
  for (int i = 0; i < 8; ++i) bytes.push_back(std::uint8_t(count >> (8 * i)));
  for (std::uint32_t p : argb) {
    for (int i = 0; i < 4; ++i) bytes.push_back(std::uint8_t(p >> (8 * i)));
  }
  unsigned char key[16] = {};
  unsigned int c_rounds = 1, d_rounds = 3;
  std::size_t size = 8;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  std::uint64_t hash = 0;
  unsigned char out[8] = {};
  std::size_t out_len = 0;
  // Any failure of context, init, update or final, or an output not 8 bytes long, leaves hash at
  // 0; the 8 output bytes are read little-endian.
  if (ctx && EVP_MAC_init(ctx, key, sizeof key, params) && EVP_MAC_update(ctx, bytes.data(), bytes.size()) &&
      EVP_MAC_final(ctx, out, &out_len, sizeof out) && out_len == 8) {
    for (int i = 0; i < 8; ++i) hash |= std::uint64_t(out[i]) << (8 * i);
  }
  EVP_MAC_CTX_free(ctx);
  return hash;
}

void fill(StandardCursorTable& table, molvex_platform::cursor::CursorSource& source) {
  // Set before the loops, so the table is filled once even when the source yields nothing.
  table.filled = true;
  for (const auto& [theme_name, css] : standard_cursor_names()) {
    // Only names the source can load get an entry, and entries keep the order of
    // standard_cursor_names, which decides the geometry-only fallback in cursor_snapshot.
    if (auto image = source.standard(theme_name)) table.entries.emplace_back(cursor_signature(*image), css);
  }
  for (const auto& [glyph, css] : core_cursor_glyphs()) {
    // Glyphs are signed by opacity mask only, so a glyph drawn in any colours still matches.
    if (auto image = source.core_glyph(glyph)) table.glyph_entries.emplace_back(cursor_mask_signature(*image), css);
  }
}

// Exact comparison of hot spot and size; the hash is compared separately by the caller.
bool same_geometry(const CursorSignature& a, const CursorSignature& b) {
  return a.hot_x == b.hot_x && a.hot_y == b.hot_y && a.width == b.width && a.height == b.height;
}

}  // namespace

// Built once on first call and returned by reference; several theme names may share one CSS name.
const std::vector<std::pair<std::string, std::string>>& standard_cursor_names() {
  // Theme names of the standard shapes; the frame-resize edges and corners follow the class ones.
  static const std::vector<std::pair<std::string, std::string>> names = {
      {"left_ptr", "arrow"},
      {"xterm", "text"},
      {"vertical-text", "vtext"},
      {"hand2", "hand"},
      {"crosshair", "crosshair"},
      {"grabbing", "move"},
      {"openhand", "move"},
      {"sb_h_double_arrow", "ew-resize"},
      {"left_side", "ew-resize"},
      {"right_side", "ew-resize"},
      {"sb_v_double_arrow", "ns-resize"},
      {"top_side", "ns-resize"},
      {"not-allowed", "not-allowed"},
      {"fleur", "move"},
      {"bottom_side", "ns-resize"},
      {"top_left_corner", "nwse-resize"},
      {"bottom_right_corner", "nwse-resize"},
      {"top_right_corner", "nesw-resize"},
      {"bottom_left_corner", "nesw-resize"},
  };
  return names;
}

const std::vector<std::pair<unsigned, std::string>>& core_cursor_glyphs() {
  // Built once; the numbers are the glyph indices passed to source.core_glyph.
  static const std::vector<std::pair<unsigned, std::string>> glyphs = {
      {68, "arrow"},        // XC_left_ptr
      {152, "text"},        // XC_xterm
      {60, "hand"},         // XC_hand2
      {58, "hand"},         // XC_hand1
      {34, "crosshair"},    // XC_crosshair
      {130, "crosshair"},   // XC_tcross
      {52, "move"},         // XC_fleur
      {108, "ew-resize"},   // XC_sb_h_double_arrow
      {70, "ew-resize"},    // XC_left_side
      {96, "ew-resize"},    // XC_right_side
      {116, "ns-resize"},   // XC_sb_v_double_arrow
      {138, "ns-resize"},   // XC_top_side
      {16, "ns-resize"},    // XC_bottom_side
      {134, "nwse-resize"}, // XC_top_left_corner
      {14, "nwse-resize"},  // XC_bottom_right_corner
      {136, "nesw-resize"}, // XC_top_right_corner
      {12, "nesw-resize"},  // XC_bottom_left_corner
      {150, "wait"},        // XC_watch
      {92, "help"},         // XC_question_arrow
  };
  return glyphs;
}

CursorSignature cursor_mask_signature(const molvex_platform::cursor::CursorImage& image) {
  // One word per pixel: 1 where alpha is nonzero, else 0, e.g. 0x80FF0000 gives 1 and 0x00FFFFFF
  // gives 0; the words are then hashed like pixels.
  std::vector<std::uint32_t> opaque(image.argb.size());
  for (std::size_t i = 0; i < opaque.size(); ++i) opaque[i] = (image.argb[i] >> 24) != 0 ? 1 : 0;
  return CursorSignature{image.hot_x, image.hot_y, double(image.width), double(image.height), image_hash(opaque)};
}

CursorSignature cursor_signature(const molvex_platform::cursor::CursorImage& image) {
  return CursorSignature{image.hot_x, image.hot_y, double(image.width), double(image.height), image_hash(image.argb)};
}

CursorShape cursor_snapshot(StandardCursorTable& table, molvex_platform::cursor::CursorSource& source) {
  // Only the first call fills; the arrow check below runs on the freshly filled table.
  if (!table.filled) {
    fill(table, source);
    bool has_arrow = false;
    for (const auto& entry : table.entries) has_arrow = has_arrow || entry.second == "arrow";
    for (const auto& entry : table.glyph_entries) has_arrow = has_arrow || entry.second == "arrow";
    // With no arrow in either list, shape_sync_off is set and every later call returns none
    // without reading the pointer.
    if (!has_arrow) {
      molvex_core::log::warn(kCursorShapeLog, "[cursor] 取不到标准光标，本会话不同步光标形状");
      table.shape_sync_off = true;
    }
  }
  if (table.shape_sync_off) return std::nullopt;
  auto image = source.current();
  // No current image gives none rather than a guess.
  if (!image) return std::nullopt;
  CursorSignature now = cursor_signature(*image);
  // Theme entry that matched on geometry alone, kept in case nothing matches exactly.
  const std::string* first = nullptr;
  for (const auto& [sig, css] : table.entries) {
    if (!same_geometry(sig, now)) continue;
    // Same geometry and same full-image hash wins at once.
    if (sig.hash == now.hash) return css;
    if (!first) first = &css;
  }
  // The mask hash is computed only when some glyph was loaded.
  if (!table.glyph_entries.empty()) {
    const CursorSignature mask = cursor_mask_signature(*image);
    for (const auto& [sig, css] : table.glyph_entries) {
      if (same_geometry(sig, mask) && sig.hash == mask.hash) return css;
    }
  }
  // Order of preference: exact theme image, glyph mask, first theme entry of equal geometry, then
  // "arrow". E.g. a recoloured left_ptr whose mask matches no glyph is still reported as arrow
  // through the geometry match.
  if (first) return *first;
  return std::string("arrow");
}

}  // namespace molvex_media
