#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace molvex_media {

// Appends the NAL units of `avcc` (each behind a big-endian length of `nal_length_size` bytes,
// 1..4) to `out`, each behind the start code 00 00 00 01. True only when the buffer was consumed
// exactly; on false, whatever was appended stays and the caller drops the access unit.
bool avcc_to_annexb(std::span<const std::uint8_t> avcc, int nal_length_size, std::vector<std::uint8_t>& out);

}  // namespace molvex_media
