/*
 * Reads an H.264 sequence parameter set field by field into SpsInfo, refusing the whole set where
 * libavcodec would refuse a value, and then judges the stream against the viewer decoder's bounds.
 * h264_sps_info walks the syntax in order: scaling lists and HRD blocks are only read past, the
 * VUI yields the reorder count, and the coded and cropped sizes are derived last. The other
 * functions turn an SpsInfo into a limit or a refusal text.
 */
#include "platform/decoder/h264_sps.hpp"

#include <algorithm>
#include <bit>
#include <vector>

#include "platform/decoder/decoder.hpp"
#include "platform/decoder/impl/h264_bits.hpp"

namespace molvex_platform::decoder {
namespace {

using h264_bits::Bits;
using h264_bits::rbsp_of;


// Only moves the reader past one list: each delta sets next modulo 256 (last 250, delta 10 gives
// 4), and once next is zero the remaining entries read no bits.
void read_scaling_list(Bits& b, int size) {
  std::int64_t last = 8, next = 8;
  for (int j = 0; j < size && b.ok(); ++j) {
    if (next != 0) {
      const std::int64_t delta = b.se();
      if (delta < -128 || delta > 127) b.fail();  // libavcodec refuses the set
      next = ((last + delta) % 256 + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
}

// The loop also stops once the reader fails, so a huge count from corrupt data costs no more than
// the bits left.
void read_hrd(Bits& b) {
  const std::uint32_t cpb_count = b.ue31() + 1;
  b.u(8);  // bit_rate_scale, cpb_size_scale
  for (std::uint32_t i = 0; i < cpb_count && b.ok(); ++i) {
    b.ue();  // bit_rate_value_minus1
    b.ue();  // cpb_size_value_minus1
    b.u(1);  // cbr_flag
  }
  // Four 5-bit fields: initial removal delay, removal delay, output delay and time offset lengths.
  b.u(20);  // four delay and offset lengths
}

// Only the bitstream restriction block is kept; without it, max_num_reorder_frames stays empty.
void read_vui(Bits& b, SpsInfo& info) {
  if (b.u(1)) {  // aspect_ratio_info_present
    const std::uint32_t idc = b.u(8);
    if (idc == 255) {
      b.u(32);  // sar_width, sar_height
    } else if (idc > 16) {
      b.fail();  // libavcodec: illegal aspect ratio
    }
  }
  if (b.u(1)) b.u(1);  // overscan
  if (b.u(1)) {        // video_signal_type
    // video_format takes 3 bits and the full range flag 1; the colour description is three 8-bit
    // codes.
    b.u(4);            // video_format, full_range
    if (b.u(1)) b.u(24);  // colour description
  }
  if (b.u(1)) {  // chroma_loc_info
    b.ue31();
    b.ue31();
  }
  if (b.u(1)) b.u(32 + 32 + 1);  // num_units_in_tick, time_scale, fixed_frame_rate
  const bool nal_hrd = b.u(1);
  if (nal_hrd) read_hrd(b);
  const bool vcl_hrd = b.u(1);
  if (vcl_hrd) read_hrd(b);
  // Present only when at least one HRD block was.
  if (nal_hrd || vcl_hrd) b.u(1);  // low_delay_hrd
  b.u(1);                          // pic_struct_present
  if (b.u(1)) {                    // bitstream_restriction
    b.u(1);                        // motion_vectors_over_pic_boundaries
    for (int i = 0; i < 4; ++i) b.ue31();  // denominators, mv lengths
    info.max_num_reorder_frames = b.at_most(b.ue31(), 16);
    b.ue31();  // max_dec_frame_buffering
  }
}

}  // namespace

std::optional<SpsInfo> h264_sps_info(std::span<const std::uint8_t> sps) {
  if (sps.size() < 4 || (sps[0] & 0x1F) != 7) return std::nullopt;
  auto rbsp = rbsp_of(sps);
  if (!rbsp) return std::nullopt;
  Bits b(std::move(*rbsp));
  SpsInfo info;
  const std::uint32_t profile = b.u(8);
  b.u(16);   // constraint flags, level
  info.sps_id = b.ue31();
  switch (profile) {
    case 134: case 135: case 139: case 144:
      return std::nullopt;  // libavcodec's layout of these differs from the standard's
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: {
      info.chroma_format = b.at_most(b.ue31(), 3);
      if (info.chroma_format == 3 && b.u(1)) return std::nullopt;  // separate colour planes
      info.luma_bits = b.at_most(b.ue(), 6) + 8;
      info.chroma_bits = b.at_most(b.ue(), 6) + 8;
      b.u(1);  // qpprime_y_zero_transform_bypass
      if (b.u(1)) {
        for (int i = 0; i < (info.chroma_format != 3 ? 8 : 12) && b.ok(); ++i) {
          if (b.u(1)) read_scaling_list(b, i < 6 ? 16 : 64);
        }
      }
      break;
    }
    default:
      break;
  }
  // The minus-4 value runs 0 to 12, so a frame number takes 4 to 16 bits.
  info.log2_max_frame_num = b.at_most(b.ue(), 12) + 4;
  const std::uint32_t poc_type = b.at_most(b.ue31(), 2);
  info.poc_type = poc_type;
  if (poc_type == 0) {
    info.log2_max_poc_lsb = b.at_most(b.ue(), 12) + 4;
  } else if (poc_type == 1) {
    info.delta_pic_order_always_zero = b.u(1);
    b.se();
    b.se();
    // Up to 255 offsets follow, one per frame in the cycle.
    const std::uint32_t cycle = b.at_most(b.ue(), 255);
    for (std::uint32_t i = 0; i < cycle && b.ok(); ++i) b.se();
  }
  info.max_ref_frames = b.ue();  // above 16 refused with its count, however libavcodec reads it
  b.u(1);  // gaps_in_frame_num_value_allowed
  // Kept in 64 bits so the +1 and the multiplication by 16 cannot wrap before the 32-bit check.
  const std::uint64_t mbs_w = std::uint64_t(b.ue()) + 1;
  const std::uint64_t map_units_h = std::uint64_t(b.ue()) + 1;
  const std::uint32_t frame_mbs_only = b.u(1);
  if (!frame_mbs_only) b.u(1);  // mb_adaptive_frame_field
  b.u(1);                       // direct_8x8_inference
  std::uint64_t crop_l = 0, crop_r = 0, crop_t = 0, crop_b = 0;
  if (b.u(1)) {
    crop_l = b.ue();
    crop_r = b.ue();
    crop_t = b.ue();
    crop_b = b.ue();
  }
  if (b.u(1)) read_vui(b, info);
  // One check covers every read above: the sizes are derived only from a set read to its end.
  if (!b.ok()) return std::nullopt;
  // Example: 120 by 68 macroblocks, progressive, give 1920x1088; 4:2:0 with crop_b 4 cuts 8 lines,
  // leaving 1080.
  const std::uint64_t width = mbs_w * 16, height = map_units_h * 16 * (2 - frame_mbs_only);
  // Crop offsets count chroma steps: 4:2:0 uses 2 both ways, 4:2:2 2 across only, monochrome and
  // 4:4:4 use 1; interlaced doubles the vertical step.
  const std::uint64_t unit_x = info.chroma_format == 0 || info.chroma_format == 3 ? 1 : 2;
  const std::uint64_t unit_y = (info.chroma_format == 1 ? 2 : 1) * (2 - frame_mbs_only);
  const std::uint64_t cut_x = (crop_l + crop_r) * unit_x, cut_y = (crop_t + crop_b) * unit_y;
  if (cut_x >= width || cut_y >= height || width > 0xFFFFFFFFu || height > 0xFFFFFFFFu) return std::nullopt;
  info.coded_width = static_cast<std::uint32_t>(width);
  info.coded_height = static_cast<std::uint32_t>(height);
  info.width = static_cast<std::uint32_t>(width - cut_x);
  info.height = static_cast<std::uint32_t>(height - cut_y);
  info.frame_mbs = mbs_w * map_units_h * (2 - frame_mbs_only);
  info.mbs_w = static_cast<std::uint32_t>(mbs_w);
  info.frame_mbs_only = frame_mbs_only != 0;
  info.crop_top_left = crop_l != 0 || crop_t != 0;
  return info;
}

// Example: 8192x4352 frames are 139264 macroblocks, giving 696320 / 139264 = 5; a zero frame_mbs
// gives 0 rather than dividing.
std::uint64_t h264_frames_in_budget(const SpsInfo& sps) {
  constexpr std::uint64_t kMaxDpbMbs = 696320;
  return sps.frame_mbs == 0 ? 0 : kMaxDpbMbs / sps.frame_mbs;
}

// With a budget of 5, six references fail the first check, and three references with three
// reordered frames fail the second.
std::optional<std::string> h264_depth_refusal(const SpsInfo& sps, std::uint32_t reorder) {
  const std::uint64_t budget = h264_frames_in_budget(sps);
  const std::uint64_t refs_allowed = std::min<std::uint64_t>(16, budget);
  if (sps.max_ref_frames > refs_allowed) {
    return "参考帧过多：" + std::to_string(sps.max_ref_frames) + "（上限 " + std::to_string(refs_allowed) + "）";
  }
  // libavcodec holds the frames it reorders on top of the references.
  if (std::uint64_t(sps.max_ref_frames) + reorder > budget) {
    return "参考帧与重排帧过多：" + std::to_string(sps.max_ref_frames) + "+" + std::to_string(reorder) + "（上限 " +
           std::to_string(budget) + "）";
  }
  return std::nullopt;
}

// Example: 1088 coded lines give 68 slices; 240 lines give 15, raised to 16; the cap is 512.
std::uint32_t h264_slice_limit(const SpsInfo& sps) {
  return std::clamp<std::uint32_t>(sps.coded_height / 16, kMinSliceLimit, kMaxSliceLimit);
}

std::optional<std::string> h264_sps_refusal(const SpsInfo& sps) {
  // The coded size, not the cropped one: a picture takes its whole macroblocks in memory.
  const std::uint64_t w = sps.coded_width, h = sps.coded_height;
  // The product is formed only once both sides are at most 8192; 8192x4352 equals kMaxPixels
  // exactly and passes.
  if (w > kMaxSide || h > kMaxSide || w * h > kMaxPixels) {
    return "画面尺寸超限：" + std::to_string(w) + "×" + std::to_string(h);
  }
  static constexpr const char* kChroma[] = {"4:0:0", "4:2:0", "4:2:2", "4:4:4"};
  // The & 3 keeps the table index in range even for an SpsInfo not filled by h264_sps_info.
  if (sps.chroma_format != 1 || sps.luma_bits != 8 || sps.chroma_bits != 8) {
    return "不支持的 H.264 格式：" + std::string(kChroma[sps.chroma_format & 3]) + " " +
           std::to_string(std::max(sps.luma_bits, sps.chroma_bits)) + " 位";
  }
  // A set without a bitstream restriction counts no reordered frames, so only its references meet
  // the budget.
  return h264_depth_refusal(sps, sps.max_num_reorder_frames.value_or(0));
}

}  // namespace molvex_platform::decoder
