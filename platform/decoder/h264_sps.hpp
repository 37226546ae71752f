#pragma once
// The picture size an H.264 sequence parameter set announces, read before the decoder sees it, so
// an oversized stream is refused with its size instead of libavcodec's generic error.
#include <cstdint>
#include <optional>
#include <span>

namespace molvex_platform::decoder {

struct SpsSize {
  std::uint32_t width = 0, height = 0;  // after cropping
};

// `sps` is the NAL unit with its header byte (type 7). Nothing when it cannot be read to the size.
std::optional<SpsSize> h264_sps_size(std::span<const std::uint8_t> sps);

}  // namespace molvex_platform::decoder
