#pragma once
// What the XTest poster holds pressed, and its form on the link to the release guard
// (molvex-input-guard): a process that releases those keys and buttons when the host process dies
// holding them. Header-only: the guard program includes it without the rest of the injector.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace molvex_platform::injector {

struct HeldInput {
  std::bitset<256> keys;      // X keycodes
  std::uint8_t buttons = 0;   // bit n - 1 for X button n (1 left, 2 middle, 3 right)

  bool empty() const { return keys.none() && buttons == 0; }
  bool operator==(const HeldInput&) const = default;
};

// One message: the 32 bytes of the keycode map (keycode k in byte k / 8, bit k % 8, as
// XQueryKeymap gives it), then the button byte. Each message replaces the one before.
inline constexpr std::size_t kHeldInputBytes = 33;

inline void encode_held_input(const HeldInput& held, std::span<std::uint8_t, kHeldInputBytes> out) {
  for (std::size_t i = 0; i < 32; ++i) {
    std::uint8_t byte = 0;
    for (std::size_t bit = 0; bit < 8; ++bit) {
      if (held.keys.test(i * 8 + bit)) byte |= static_cast<std::uint8_t>(1u << bit);
    }
    out[i] = byte;
  }
  out[32] = held.buttons;
}

// None for a message of any other length.
inline std::optional<HeldInput> decode_held_input(std::span<const std::uint8_t> in) {
  if (in.size() != kHeldInputBytes) return std::nullopt;
  HeldInput held;
  for (std::size_t k = 0; k < 256; ++k) held.keys[k] = (in[k / 8] >> (k % 8)) & 1u;
  held.buttons = in[32];
  return held;
}

}  // namespace molvex_platform::injector
