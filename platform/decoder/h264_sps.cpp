#include "platform/decoder/h264_sps.hpp"

#include <algorithm>
#include <vector>

namespace molvex_platform::decoder {
namespace {

// Exp-Golomb bit reader over the RBSP (emulation-prevention bytes removed).
class Bits {
 public:
  explicit Bits(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  bool ok() const { return ok_; }
  std::uint32_t u(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | bit();
    return v;
  }
  std::uint32_t ue() {
    int zeros = 0;
    while (ok_ && bit() == 0) {
      if (++zeros > 31) {
        ok_ = false;
        return 0;
      }
    }
    if (zeros == 0) return 0;
    return static_cast<std::uint32_t>((std::uint64_t(1) << zeros) - 1 + u(zeros));
  }
  std::int32_t se() {
    const std::uint32_t k = ue();
    return (k & 1) ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
  }

 private:
  std::uint32_t bit() {
    if (pos_ >= bytes_.size() * 8) {
      ok_ = false;
      return 0;
    }
    const std::uint32_t b = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

void skip_scaling_list(Bits& b, int size) {
  std::int32_t last = 8, next = 8;
  for (int j = 0; j < size && b.ok(); ++j) {
    // delta_scale is -128..127 in a valid stream; a hostile one can carry any value, so wrap in
    // 64 bits and keep the result in 0..255.
    if (next != 0) next = static_cast<std::int32_t>(((static_cast<std::int64_t>(last) + b.se()) % 256 + 256) % 256);
    last = next == 0 ? last : next;
  }
}

}  // namespace

std::optional<SpsInfo> h264_sps_info(std::span<const std::uint8_t> sps) {
  if (sps.size() < 4 || (sps[0] & 0x1F) != 7) return std::nullopt;
  std::vector<std::uint8_t> rbsp;
  rbsp.reserve(sps.size());
  for (std::size_t i = 1; i < sps.size(); ++i) {
    if (i >= 3 && sps[i] == 3 && sps[i - 1] == 0 && sps[i - 2] == 0) continue;  // 00 00 03
    rbsp.push_back(sps[i]);
  }
  Bits b(std::move(rbsp));
  const std::uint32_t profile = b.u(8);
  b.u(16);  // constraint flags, level
  b.ue();   // seq_parameter_set_id
  std::uint32_t chroma_format = 1, luma_bits = 8, chroma_bits = 8;
  bool separate_planes = false;
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135: {
      chroma_format = b.ue();
      if (chroma_format > 3) return std::nullopt;
      if (chroma_format == 3) separate_planes = b.u(1);
      const std::uint32_t luma_minus8 = b.ue(), chroma_minus8 = b.ue();
      if (luma_minus8 > 6 || chroma_minus8 > 6) return std::nullopt;
      luma_bits = luma_minus8 + 8;
      chroma_bits = chroma_minus8 + 8;
      b.u(1);   // qpprime_y_zero_transform_bypass
      if (b.u(1)) {
        for (int i = 0; i < (chroma_format != 3 ? 8 : 12) && b.ok(); ++i) {
          if (b.u(1)) skip_scaling_list(b, i < 6 ? 16 : 64);
        }
      }
      break;
    }
    default:
      break;
  }
  b.ue();  // log2_max_frame_num_minus4
  const std::uint32_t poc_type = b.ue();
  if (poc_type == 0) {
    b.ue();
  } else if (poc_type == 1) {
    b.u(1);
    b.se();
    b.se();
    const std::uint32_t cycle = b.ue();
    if (cycle > 255) return std::nullopt;
    for (std::uint32_t i = 0; i < cycle && b.ok(); ++i) b.se();
  } else if (poc_type != 2) {
    return std::nullopt;
  }
  const std::uint32_t max_ref_frames = b.ue();
  b.u(1);   // gaps_in_frame_num_value_allowed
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
  if (!b.ok()) return std::nullopt;
  const std::uint64_t width = mbs_w * 16, height = map_units_h * 16 * (2 - frame_mbs_only);
  const std::uint64_t array_type = separate_planes ? 0 : chroma_format;
  const std::uint64_t unit_x = array_type == 0 ? 1 : (chroma_format == 3 ? 1 : 2);
  const std::uint64_t unit_y = (array_type == 0 ? 1 : (chroma_format == 1 ? 2 : 1)) * (2 - frame_mbs_only);
  const std::uint64_t cut_x = (crop_l + crop_r) * unit_x, cut_y = (crop_t + crop_b) * unit_y;
  if (cut_x >= width || cut_y >= height) return std::nullopt;
  const std::uint64_t w = width - cut_x, h = height - cut_y;
  if (w > 0xFFFFFFFFu || h > 0xFFFFFFFFu) return std::nullopt;
  return SpsInfo{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), chroma_format, luma_bits, chroma_bits,
                 max_ref_frames, mbs_w * map_units_h * (2 - frame_mbs_only)};
}

std::optional<std::string> h264_sps_refusal(const SpsInfo& sps) {
  static constexpr const char* kChroma[] = {"4:0:0", "4:2:0", "4:2:2", "4:4:4"};
  if (sps.chroma_format != 1 || sps.luma_bits != 8 || sps.chroma_bits != 8) {
    return "不支持的 H.264 格式：" + std::string(kChroma[sps.chroma_format & 3]) + " " +
           std::to_string(std::max(sps.luma_bits, sps.chroma_bits)) + " 位";
  }
  // The decoder keeps up to this many frames of the full size: the largest level's buffer
  // (696320 macroblocks, at most 16 frames) bounds what a valid stream may ask for.
  constexpr std::uint64_t kMaxDpbMbs = 696320;
  const std::uint64_t allowed = sps.frame_mbs == 0 ? 0 : std::min<std::uint64_t>(16, kMaxDpbMbs / sps.frame_mbs);
  if (sps.max_ref_frames > allowed) {
    return "参考帧过多：" + std::to_string(sps.max_ref_frames) + "（上限 " + std::to_string(allowed) + "）";
  }
  return std::nullopt;
}

}  // namespace molvex_platform::decoder
