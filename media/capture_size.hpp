#pragma once
#include <cstdint>
#include <utility>

namespace molvex_media {

// The capture size of a width x height display under a width limit (0: none): scaled to the limit
// with the height a multiple of 16, then both even and at least 2.
std::pair<std::uint32_t, std::uint32_t> fit_capture_size(std::uint32_t width, std::uint32_t height,
                                                          std::uint32_t max_width);

}  // namespace molvex_media
