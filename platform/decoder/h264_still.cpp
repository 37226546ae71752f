#include "platform/decoder/h264_still.hpp"

#include <algorithm>
#include <cstdint>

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
  bool remarks = false;         // memory management operations
  bool long_term_idr = false;   // an IDR that makes itself a long-term reference
  std::optional<std::uint32_t> skipped;  // the opening run of a P slice that reorders nothing
};

// The slice's header as libavcodec reads it, or nothing where libavcodec refuses the slice, reads
// it otherwise (values past its short Exp-Golomb reader) or drops it (a redundant slice).
std::optional<SliceStart> read_slice_start(std::span<const std::uint8_t> nal, const SpsInfo& sps, const PpsInfo& pps) {
  if (nal.empty()) return std::nullopt;
  const bool idr = (nal[0] & 0x1F) == 5, reference = (nal[0] & 0x60) != 0;
  auto rbsp = rbsp_of(nal.first(std::min(nal.size(), kSliceStartBytes)));
  if (!rbsp) return std::nullopt;
  Bits b(std::move(*rbsp));
  SliceStart s;
  const auto mbs = static_cast<std::uint32_t>(std::min<std::uint64_t>(sps.frame_mbs, UINT32_MAX));
  s.first_mb = b.at_most(b.ue(), mbs - 1);
  const std::uint32_t slice_type = b.at_most(b.ue(), 9);  // 10 and up: refused, not read % 5
  const std::uint32_t type = slice_type % 5;             // P 0, B 1, I 2, SP 3, SI 4
  if (b.ue() != pps.pps_id || !b.ok()) return std::nullopt;
  if (idr && type != 2) return std::nullopt;
  s.frame_num = b.u(static_cast<int>(sps.log2_max_frame_num));
  if (idr) b.ue();  // idr_pic_id
  if (sps.poc_type == 0) {
    b.u(static_cast<int>(sps.log2_max_poc_lsb));
    if (pps.bottom_field_pic_order) b.se();
  } else if (sps.poc_type == 1 && !sps.delta_pic_order_always_zero) {
    b.se();
    if (pps.bottom_field_pic_order) b.se();
  }
  // A redundant slice is dropped by libavcodec, whatever its run says.
  if (pps.redundant_pic_cnt && b.ue() != 0) return std::nullopt;
  if (type == 1 || type == 3 || type == 4) return std::nullopt;
  bool reordered = false;
  if (type == 0) {
    std::uint32_t refs = pps.ref_idx_l0_default;
    if (b.u(1)) refs = b.ue() + 1;  // num_ref_idx_active_override
    if (refs > 16) return std::nullopt;
    if (b.u(1)) {
      // Reordered: the run may copy another picture; its marking still has to be read.
      reordered = true;
      for (std::uint32_t i = 0;; ++i) {
        const std::uint32_t op = b.at_most(b.ue(), 3);
        if (op == 3 || !b.ok()) break;
        if (i >= refs) return std::nullopt;
        b.ue();
      }
    }
    if (pps.weighted_pred) return std::nullopt;
  }
  if (reference) {
    if (idr) {
      b.u(1);                       // no_output_of_prior_pics
      s.long_term_idr = b.u(1) != 0;  // long_term_reference
    } else if (b.u(1)) {            // adaptive_ref_pic_marking
      s.remarks = true;
      // libavcodec reads at most 66 operations, their values with its short reader.
      bool ended = false;
      for (int i = 0; i < 66 && b.ok() && !ended; ++i) {
        const std::uint32_t op = b.at_most(b.ue(), 6);
        if (op == 0) ended = true;
        if (op == 1 || op == 3) b.ue();
        if (op == 2 || op == 3 || op == 6) b.at_most(b.ue(), 15);
        if (op == 4) b.at_most(b.ue(), 16);
      }
      if (!ended) return std::nullopt;
    }
  }
  const std::int64_t qp = pps.pic_init_qp + b.se();  // slice_qp_delta
  if (qp < 0 || qp > 51) return std::nullopt;
  if (pps.deblocking_control && b.at_most(b.ue(), 2) != 1) {
    const std::int64_t alpha = b.se(), beta = b.se();
    if (alpha < -6 || alpha > 6 || beta < -6 || beta > 6) b.fail();
  }
  // A run longer than the picture makes libavcodec refuse the slice's data.
  if (type == 0 && !reordered) s.skipped = b.at_most(b.ue(), mbs);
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
  info.ref_idx_l0_default = b.at_most(b.ue(), 31) + 1;
  b.ue();  // l1
  info.weighted_pred = b.u(1) != 0;
  b.u(2);  // weighted_bipred_idc
  info.pic_init_qp = static_cast<std::int32_t>(26 + b.se());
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
  known_ = sps && pps && pps->sps_id == sps->sps_id && !pps->cabac && pps->slice_groups == 1 &&
           sps->frame_mbs_only && !sps->crop_top_left && sps->mbs_w > 0 && sps->frame_mbs > 0 &&
           sps->frame_mbs % sps->mbs_w == 0;
  readable_ = known_;
  runs_.clear();
  idr_ = false;
  reference_ = true;
  remarks_ = false;
  long_term_idr_ = false;
}

void H264StillRows::slice(std::span<const std::uint8_t> nal) {
  if (!known_ || nal.empty()) return;
  const auto s = read_slice_start(nal, *sps_, *pps_);
  const bool idr = (nal[0] & 0x1F) == 5, reference = (nal[0] & 0x60) != 0;
  const bool any = !runs_.empty();
  // A header that cannot be read, or IDR slices mixed with others: what the picture does to the
  // references is unknown.
  if (!s || (any && idr != idr_)) {
    known_ = readable_ = false;
    return;
  }
  remarks_ |= s->remarks;
  long_term_idr_ |= s->long_term_idr;
  // The slices of one picture agree on these, and follow each other in the picture; one that does
  // not leaves the picture's rows unknown.
  if (any && (s->frame_num != frame_num_ || reference != reference_ || s->first_mb <= runs_.back().first_mb)) {
    readable_ = false;
  }
  if (!any) {
    frame_num_ = s->frame_num;
    idr_ = idr;
    reference_ = reference;
  }
  runs_.push_back({s->first_mb, s->skipped.value_or(0)});
}

std::vector<std::uint8_t> H264StillRows::finish(bool decoded) {
  std::vector<std::uint8_t> still;
  // What libavcodec's references may hold after this picture: an IDR it gave sets them anew; a
  // picture that re-marks them, or was not followed, may leave a long-term one.
  if (!known_ || runs_.empty()) {
    long_terms_ = true;
  } else if (idr_) {
    long_terms_ = !decoded || long_term_idr_;
  } else if (remarks_) {
    long_terms_ = true;
  }
  const bool followed = readable_ && !runs_.empty();
  const bool readable = followed && decoded;
  const std::uint32_t max_frame_num = sps_ ? 1u << sps_->log2_max_frame_num : 1;
  if (readable && !idr_ && previous_ && frame_num_ == (previous_->frame_num + 1) % max_frame_num) {
    const std::size_t w = sps_->mbs_w, mbs = static_cast<std::size_t>(sps_->frame_mbs), rows = mbs / w;
    // A run ends where the next slice begins: libavcodec stops a slice there.
    std::vector<std::uint8_t> skipped(mbs, 0);
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      const std::size_t next = i + 1 < runs_.size() ? runs_[i + 1].first_mb : mbs;
      const std::size_t end = std::min<std::size_t>(next, std::size_t{runs_[i].first_mb} + runs_[i].skipped);
      if (end > runs_[i].first_mb) {
        std::fill(skipped.begin() + runs_[i].first_mb, skipped.begin() + static_cast<std::ptrdiff_t>(end), 1);
      }
    }
    std::vector<std::uint8_t> whole(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      whole[r] = std::all_of(skipped.begin() + static_cast<std::ptrdiff_t>(r * w),
                             skipped.begin() + static_cast<std::ptrdiff_t>((r + 1) * w), [](std::uint8_t m) { return m != 0; });
    }
    still.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      still[r] = whole[r] && (r == 0 || whole[r - 1]) && (r + 1 == rows || whole[r + 1]);
    }
  }
  // Only a reference picture that re-marks nothing is the next picture's newest reference, and
  // stays so only while no long-term reference may be held beside it.
  if (readable && reference_ && !remarks_ && !long_terms_) {
    previous_ = Previous{frame_num_};
  } else {
    previous_.reset();
  }
  known_ = readable_ = false;
  return still;
}

}  // namespace molvex_platform::decoder
