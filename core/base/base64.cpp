/*
 * Encodes bytes three at a time into four characters of the standard alphabet, with the last group
 * padded by '='. Decodes through a 256-entry table built at compile time, which maps both
 * alphabets and marks every other byte to be skipped. The decoder collects six bits per character
 * and emits a byte whenever eight are ready.
 */
#include "core/base/base64.hpp"

#include <array>

namespace molvex_core {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int kSkip = -1;

constexpr std::array<int, 256> make_decode_table() {
  std::array<int, 256> table{};
  for (auto& v : table) v = kSkip;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  // The URL-safe characters share values with '+' and '/', which the loop above already placed.
  table['-'] = 62;
  table['_'] = 63;
  return table;
}

constexpr std::array<int, 256> kDecode = make_decode_table();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // This is the exact output length: for example, 4 bytes give (4 + 2) / 3 × 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // For example, "Man" (0x4D 0x61 0x6E) gives v = 0x4D616E, split into 19, 22, 5 and 46, which
    // is "TWFu".
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // A lone byte fills only 12 of 24 bits, so two characters and "==" are written; for example, "M"
  // gives "TQ==".
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<std::uint8_t> base64_decode_lenient(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = kDecode[static_cast<unsigned char>(c)];
    if (v == kSkip) continue;
    // Masking after each output keeps fewer than 8 bits in acc, so this shift never overflows. For
    // example, with "TQ==", T gives 6 bits, Q brings 12, the byte 77 is emitted, 4 zero bits stay
    // behind and are dropped, and '=' is skipped.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
      acc &= (1u << bits) - 1;  // keep only the bits not yet written
    }
  }
  return out;
}

}  // namespace molvex_core
