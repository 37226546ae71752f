#pragma once
// Decodes the timestamp bar a host in test mode paints: 64 cells of 16 x 16
// pixels at y = 16, cell i at x = 16 + 16 i, white when bit 63 - i of the capture time (wall-clock
// milliseconds) is set. We read the luma at the cells' centres.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "viewer/decoded_frame.hpp"
#include "viewer/latency_sample.hpp"

namespace molvex_viewer {

// The luma of each point, or nothing when any point lies outside the picture.
std::optional<std::vector<std::uint8_t>> sample_luma(const DecodedPicture& picture,
                                                     std::span<const std::pair<std::uint32_t, std::uint32_t>> points);

// The 64-bit time drawn into the bar, or nothing when the bar lies outside the picture.
std::optional<std::uint64_t> read_latency_bar(const DecodedPicture& picture);

// The probe record of one frame: the capture time (valid when at most 1000 ms ahead of `now_unix_ms`
// and less than 60000 ms behind it) and, with a region, the mean luma of a 6 x 6 grid in it.
ProbeResult probe_picture(const DecodedPicture& picture, std::optional<ProbeRegion> region, std::uint64_t now_unix_ms);

}  // namespace molvex_viewer
