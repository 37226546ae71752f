#include "platform/decoder/h264_still.hpp"

#include <algorithm>

#include "platform/decoder/impl/h264_bits.hpp"

namespace molvex_platform::decoder {
namespace {

using h264_bits::Bits;
using h264_bits::rbsp_of;

// A slice header and the run that opens its data fit in far fewer bytes: the rest of a large slice
// is not copied to be read.
constexpr std::size_t kSliceStartBytes = 96;

struct SliceStart {
  std::uint32_t first_mb = 0;
  std::uint32_t frame_num = 0;
  bool remarks = false;  // long-term marking or memory management operations
  std::optional<std::uint32_t> skipped;  // the opening run of a P slice that reorders nothing
};

std::optional<SliceStart> read_slice_start(std::span<const std::uint8_t> nal, const SpsInfo& sps, const PpsInfo& pps) {
  if (nal.empty()) return std::nullopt;
  const bool idr = (nal[0] & 0x1F) == 5, reference = (nal[0] & 0x60) != 0;
  auto rbsp = rbsp_of(nal.first(std::min(nal.size(), kSliceStartBytes)));
  if (!rbsp) return std::nullopt;
  Bits b(std::move(*rbsp));
  SliceStart s;
  s.first_mb = b.ue();
  const std::uint32_t type = b.ue() % 5;  // P 0, B 1, I 2, SP 3, SI 4
  if (b.ue() != pps.pps_id || !b.ok()) return std::nullopt;
  s.frame_num = b.u(static_cast<int>(sps.log2_max_frame_num));
  if (idr) b.ue();  // idr_pic_id
  if (sps.poc_type == 0) {
    b.u(static_cast<int>(sps.log2_max_poc_lsb));
    if (pps.bottom_field_pic_order) b.se();
  } else if (sps.poc_type == 1 && !sps.delta_pic_order_always_zero) {
    b.se();
    if (pps.bottom_field_pic_order) b.se();
  }
  if (pps.redundant_pic_cnt) b.ue();
  if (type == 1 || type == 3 || type == 4) return std::nullopt;
  bool reordered = false;
  if (type == 0) {
    if (b.u(1)) b.ue();  // num_ref_idx_active_override
    if (b.u(1)) {
      // Reordered: the run may copy another picture; its marking still has to be read.
      reordered = true;
      for (int i = 0; i < 33 && b.ok(); ++i) {
        const std::uint32_t op = b.ue();
        if (op == 3) break;
        b.ue();
      }
    }
    if (pps.weighted_pred) return std::nullopt;
  }
  if (reference) {
    if (idr) {
      b.u(1);                    // no_output_of_prior_pics
      s.remarks = b.u(1) != 0;   // long_term_reference
    } else if (b.u(1)) {         // adaptive_ref_pic_marking
      s.remarks = true;
      for (int i = 0; i < 67 && b.ok(); ++i) {
        const std::uint32_t op = b.ue();
        if (op == 0) break;
        if (op == 1 || op == 3) b.ue();
        if (op == 2) b.ue();
        if (op == 3 || op == 6) b.ue();
        if (op == 4) b.ue();
      }
    }
  }
  b.se();  // slice_qp_delta
  if (pps.deblocking_control && b.ue() != 1) {
    b.se();
    b.se();
  }
  if (type == 0 && !reordered) s.skipped = b.ue();
  if (!b.ok()) return std::nullopt;
  return s;
}

}  // namespace

std::optional<PpsInfo> h264_pps_info(std::span<const std::uint8_t> pps) {
  if (pps.size() < 2 || (pps[0] & 0x1F) != 8) return std::nullopt;
  auto rbsp = rbsp_of(pps);
  if (!rbsp) return std::nullopt;
  Bits b(std::move(*rbsp));
  PpsInfo info;
  info.pps_id = b.at_most(b.ue(), 255);
  info.sps_id = b.ue31();
  info.cabac = b.u(1) != 0;
  info.bottom_field_pic_order = b.u(1) != 0;
  info.slice_groups = b.ue() + 1;
  if (info.slice_groups != 1) return info;  // the rest is not read: such streams stay unknown
  b.ue();  // num_ref_idx_l0_default_active_minus1
  b.ue();  // l1
  info.weighted_pred = b.u(1) != 0;
  b.u(2);  // weighted_bipred_idc
  b.se();  // pic_init_qp_minus26
  b.se();  // pic_init_qs_minus26
  b.se();  // chroma_qp_index_offset
  info.deblocking_control = b.u(1) != 0;
  b.u(1);  // constrained_intra_pred
  info.redundant_pic_cnt = b.u(1) != 0;
  if (!b.ok()) return std::nullopt;
  return info;
}

void H264StillRows::begin(const SpsInfo* sps, const PpsInfo* pps) {
  sps_ = sps;
  pps_ = pps;
  readable_ = sps && pps && pps->sps_id == sps->sps_id && !pps->cabac && pps->slice_groups == 1 &&
              sps->frame_mbs_only && !sps->crop_top_left && sps->mbs_w > 0 && sps->frame_mbs > 0 &&
              sps->frame_mbs % sps->mbs_w == 0;
  any_ = false;
  idr_ = false;
  reference_ = true;
  remarks_ = false;
  if (readable_) skipped_.assign(static_cast<std::size_t>(sps->frame_mbs), 0);
}

void H264StillRows::slice(std::span<const std::uint8_t> nal) {
  if (!readable_ || nal.empty()) return;
  const auto s = read_slice_start(nal, *sps_, *pps_);
  const bool idr = (nal[0] & 0x1F) == 5, reference = (nal[0] & 0x60) != 0;
  // The slices of one picture agree on these; one that does not, or cannot be read, leaves the
  // picture unknown.
  if (!s || (any_ && (s->frame_num != frame_num_ || idr != idr_ || reference != reference_))) {
    readable_ = false;
    return;
  }
  any_ = true;
  frame_num_ = s->frame_num;
  idr_ = idr;
  reference_ = reference;
  remarks_ |= s->remarks;
  if (s->skipped && s->first_mb < skipped_.size()) {
    const std::size_t end = std::min<std::size_t>(skipped_.size(), std::size_t{s->first_mb} + *s->skipped);
    std::fill(skipped_.begin() + s->first_mb, skipped_.begin() + static_cast<std::ptrdiff_t>(end), 1);
  }
}

std::vector<std::uint8_t> H264StillRows::finish(bool decoded) {
  std::vector<std::uint8_t> still;
  const bool readable = readable_ && any_ && decoded;
  const std::uint32_t max_frame_num = sps_ ? 1u << sps_->log2_max_frame_num : 1;
  if (readable && !idr_ && previous_ && frame_num_ == (previous_->frame_num + 1) % max_frame_num) {
    const std::size_t w = sps_->mbs_w, rows = skipped_.size() / w;
    std::vector<std::uint8_t> whole(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      whole[r] = std::all_of(skipped_.begin() + static_cast<std::ptrdiff_t>(r * w),
                             skipped_.begin() + static_cast<std::ptrdiff_t>((r + 1) * w), [](std::uint8_t m) { return m != 0; });
    }
    still.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      still[r] = whole[r] && (r == 0 || whole[r - 1]) && (r + 1 == rows || whole[r + 1]);
    }
  }
  // Only a reference picture that re-marks nothing is the next picture's newest reference.
  if (readable && reference_ && !remarks_) {
    previous_ = Previous{frame_num_};
  } else {
    previous_.reset();
  }
  readable_ = false;
  return still;
}

}  // namespace molvex_platform::decoder
