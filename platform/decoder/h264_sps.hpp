#pragma once
// What an H.264 sequence parameter set announces, read before the decoder sees it: an oversized or
// unsupported stream is refused with a reason before libavcodec allocates a single picture.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace molvex_platform::decoder {

struct SpsInfo {
  std::uint32_t width = 0, height = 0;  // after cropping
  std::uint32_t chroma_format = 1;      // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  std::uint32_t luma_bits = 8, chroma_bits = 8;
  std::uint32_t max_ref_frames = 0;
  std::uint64_t frame_mbs = 0;  // macroblocks in one frame (both fields of an interlaced frame)
};

// `sps` is the NAL unit with its header byte (type 7). Nothing when it cannot be read to the size.
std::optional<SpsInfo> h264_sps_info(std::span<const std::uint8_t> sps);

// Why the viewer's decoder refuses this stream, or nothing: only 4:2:0 with 8-bit samples is
// shown, and no more reference frames than the largest level's picture buffer can hold.
std::optional<std::string> h264_sps_refusal(const SpsInfo& sps);

}  // namespace molvex_platform::decoder
