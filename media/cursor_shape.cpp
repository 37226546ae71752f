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
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (!mac) return 0;
  std::vector<std::uint8_t> bytes;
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
  if (ctx && EVP_MAC_init(ctx, key, sizeof key, params) && EVP_MAC_update(ctx, bytes.data(), bytes.size()) &&
      EVP_MAC_final(ctx, out, &out_len, sizeof out) && out_len == 8) {
    for (int i = 0; i < 8; ++i) hash |= std::uint64_t(out[i]) << (8 * i);
  }
  EVP_MAC_CTX_free(ctx);
  return hash;
}

void fill(StandardCursorTable& table, molvex_platform::cursor::CursorSource& source) {
  table.filled = true;
  for (const auto& [theme_name, css] : standard_cursor_names()) {
    if (auto image = source.standard(theme_name)) table.entries.emplace_back(cursor_signature(*image), css);
  }
}

}  // namespace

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

CursorSignature cursor_signature(const molvex_platform::cursor::CursorImage& image) {
  return CursorSignature{image.hot_x, image.hot_y, double(image.width), double(image.height), image_hash(image.argb)};
}

CursorShape cursor_snapshot(StandardCursorTable& table, molvex_platform::cursor::CursorSource& source) {
  if (!table.filled) {
    fill(table, source);
    bool has_arrow = false;
    for (const auto& entry : table.entries) has_arrow = has_arrow || entry.second == "arrow";
    if (!has_arrow) {
      molvex_core::log::warn(kCursorShapeLog, "[cursor] 取不到标准光标，本会话不同步光标形状");
      table.shape_sync_off = true;
    }
  }
  if (table.shape_sync_off) return std::nullopt;
  auto image = source.current();
  if (!image) return std::nullopt;
  CursorSignature now = cursor_signature(*image);
  const std::string* first = nullptr;
  for (const auto& [sig, css] : table.entries) {
    if (sig.hot_x != now.hot_x || sig.hot_y != now.hot_y || sig.width != now.width || sig.height != now.height) {
      continue;
    }
    if (sig.hash == now.hash) return css;
    if (!first) first = &css;
  }
  if (first) return *first;
  return std::string("arrow");
}

}  // namespace molvex_media
