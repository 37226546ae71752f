#pragma once
// Which macroblock rows of a decoded H.264 picture are the picture decoded before it, read from the
// slice headers alone, so the viewer compares only the other rows to find what changed. A P slice
// of a baseline (CAVLC) stream opens with a run of skipped blocks, and every block of that run has
// a zero motion vector (its left or upper neighbour is outside the slice or another such block):
// a copy of the newest reference picture, which is the picture before when that one was a
// reference and nothing reordered or re-marked the references. A whole row of such blocks is
// unchanged but where the deblocking filter reaches it from a coded neighbour row (three pixels):
// a row counts only when the rows above and below it are such rows too.
// libavcodec's slice threads conceal nothing and flag no error: a slice it refuses leaves its blocks
// as they were in memory, and one that errs stops where it erred. So a run counts only in a slice
// whose header libavcodec takes (the values it refuses are refused here too), up to where the next
// slice begins (it stops a slice there), and only while the picture before is the newest
// reference: not after any long-term reference may have been made (libavcodec drops the newest
// picture instead of a long-term one when they exceed the stream's reference frames).
// Anything this reader does not follow (CABAC, weighted prediction, fields, slice groups, a gap in
// frame numbers, redundant slices, slices out of order, an unreadable header) leaves the picture's
// rows unknown.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/decoder/h264_sps.hpp"

namespace molvex_platform::decoder {

// What a picture parameter set announces that a slice header's layout depends on.
struct PpsInfo {
  std::uint32_t pps_id = 0, sps_id = 0;
  bool cabac = false;
  bool bottom_field_pic_order = false;
  std::uint32_t slice_groups = 1;
  bool weighted_pred = false;
  bool deblocking_control = false;
  bool redundant_pic_cnt = false;
  std::uint32_t ref_idx_l0_default = 1;  // references a P slice uses unless it says otherwise
  std::int32_t pic_init_qp = 26;
};

// `pps` is the NAL unit with its header byte (type 8). Nothing when it cannot be read.
std::optional<PpsInfo> h264_pps_info(std::span<const std::uint8_t> pps);

// Follows one stream's access units, in decoding order.
class H264StillRows {
 public:
  // Before the slices of a picture; null sets: nothing is known of it.
  void begin(const SpsInfo* sps, const PpsInfo* pps);
  // One slice of the picture (type 1 or 5, with its header byte).
  void slice(std::span<const std::uint8_t> nal);
  // After libavcodec took the picture's slices (`decoded`: it gave this picture without errors,
  // right after the one before): per row of 16 pixels, 1 where it equals the picture decoded
  // before; empty when nothing is known.
  std::vector<std::uint8_t> finish(bool decoded);
  // Forgets the picture before (a frame that gave no picture).
  void reset() { previous_.reset(); }
  // Forgets the references too (a new libavcodec session): known again from an IDR.
  void forget() {
    previous_.reset();
    long_terms_ = true;
  }

 private:
  struct Previous {
    std::uint32_t frame_num = 0;
  };
  std::optional<Previous> previous_;  // the picture before, when the next may be read against it
  const SpsInfo* sps_ = nullptr;
  const PpsInfo* pps_ = nullptr;
  struct Run {
    std::uint32_t first_mb = 0, skipped = 0;
  };
  std::vector<Run> runs_;  // the slices of this picture in order, with their opening runs
  bool known_ = false;     // every slice's header read: what the picture does to the references
  bool readable_ = false;  // and the slices agree and follow each other: its rows
  bool idr_ = false, reference_ = false, remarks_ = false, long_term_idr_ = false;
  std::uint32_t frame_num_ = 0;
  // libavcodec may hold a long-term reference: after an IDR that made one, memory management
  // operations, or a picture not followed here.
  bool long_terms_ = true;
};

}  // namespace molvex_platform::decoder
