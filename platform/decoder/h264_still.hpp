#pragma once
// Which macroblock rows of a decoded H.264 picture are the picture decoded before it, read from the
// slice headers alone, so the viewer compares only the other rows to find what changed. A P slice
// of a baseline (CAVLC) stream opens with a run of skipped blocks, and every block of that run has
// a zero motion vector (its left or upper neighbour is outside the slice or another such block):
// a copy of the newest reference picture, which is the picture before when that one was a
// reference and nothing reordered or re-marked the references. A whole row of such blocks is
// unchanged but where the deblocking filter reaches it from a coded neighbour row (three pixels):
// a row counts only when the rows above and below it are such rows too. Anything this reader does
// not follow (CABAC, weighted prediction, fields, slice groups, a gap in frame numbers, an
// unreadable header) leaves the picture's rows unknown.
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
  // After the picture was decoded (`decoded`: without errors, right after the one before): per row
  // of 16 pixels, 1 where it equals the picture decoded before; empty when nothing is known.
  std::vector<std::uint8_t> finish(bool decoded);
  // Forgets the picture before (a new session, a failed decode).
  void reset() { previous_.reset(); }

 private:
  struct Previous {
    std::uint32_t frame_num = 0;
  };
  std::optional<Previous> previous_;  // the picture before, when the next may be read against it
  const SpsInfo* sps_ = nullptr;
  const PpsInfo* pps_ = nullptr;
  std::vector<std::uint8_t> skipped_;  // per macroblock of this picture: in a slice's opening run
  bool readable_ = false;              // every slice's header read, and they agree
  bool any_ = false;
  bool idr_ = false, reference_ = false, remarks_ = false, predicted_ = true;
  std::uint32_t frame_num_ = 0;
};

}  // namespace molvex_platform::decoder
