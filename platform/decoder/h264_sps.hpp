#pragma once
// What an H.264 sequence parameter set announces, read before the decoder sees it: an oversized or
// unsupported stream is refused with a reason before libavcodec allocates a single picture.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/decoder/decoder.hpp"

namespace molvex_platform::decoder {

struct SpsInfo {
  std::uint32_t width = 0, height = 0;              // after cropping
  std::uint32_t coded_width = 0, coded_height = 0;  // whole macroblocks: what a picture takes in memory
  std::uint32_t chroma_format = 1;                  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  std::uint32_t luma_bits = 8, chroma_bits = 8;
  std::uint32_t max_ref_frames = 0;
  std::uint64_t frame_mbs = 0;  // macroblocks in one frame (both fields of an interlaced frame)
  // The VUI's bitstream restriction, when the SPS has one: pictures the decoder holds back for
  // reordering on top of the references.
  std::optional<std::uint32_t> max_num_reorder_frames;
  // What a slice header's layout depends on.
  std::uint32_t sps_id = 0;
  std::uint32_t log2_max_frame_num = 4;
  std::uint32_t poc_type = 0;
  std::uint32_t log2_max_poc_lsb = 4;
  bool delta_pic_order_always_zero = false;
  bool frame_mbs_only = true;
  std::uint32_t mbs_w = 0;  // macroblocks in a row
  bool crop_top_left = false;  // the picture does not start at the first macroblock's corner
};

// `sps` is the NAL unit with its header byte (type 7). Nothing when it cannot be read to its end
// exactly as libavcodec reads it: truncated, a value out of range, a profile whose layout libavcodec
// reads differently. libavcodec retries such a set with the missing bits as zeros, so a set read
// here is the set it decodes with.
std::optional<SpsInfo> h264_sps_info(std::span<const std::uint8_t> sps);

// Frames of this size that fit the largest level's picture buffer (696320 macroblocks): what the
// references, and the frames held back for reordering on top of them, may take together. The
// references alone are also held to the standard's 16.
std::uint64_t h264_frames_in_budget(const SpsInfo& sps);

// Why `reorder` frames held back on top of the set's references do not fit, or nothing.
std::optional<std::string> h264_depth_refusal(const SpsInfo& sps, std::uint32_t reorder);

// Slices one access unit may carry: one per macroblock row of the coded picture, at least 16. Our
// host's libx264 cuts one slice per slice thread (at most 4) and caps a slice count at the picture's
// macroblock rows, as encoders that cut by rows do; the standard allows one per macroblock
// (139 264 at 8192x4352), and libavcodec keeps a parsed unit of about 4 KB for each NAL unit of the
// largest packet it has seen, for its whole life, and parses each slice on its own. Within this bound
// the parsed units take at most 4 KB per macroblock row (at 1080p under a tenth of one picture).
inline constexpr std::uint32_t kMinSliceLimit = 16;
inline constexpr std::uint32_t kMaxSliceLimit = kMaxSide / 16;  // the tallest picture taken
std::uint32_t h264_slice_limit(const SpsInfo& sps);

// Why the viewer's decoder refuses this stream, or nothing: at most 8192x4352 coded, only 4:2:0
// with 8-bit samples, and references plus reordered frames within h264_frames_in_budget.
std::optional<std::string> h264_sps_refusal(const SpsInfo& sps);

}  // namespace molvex_platform::decoder
