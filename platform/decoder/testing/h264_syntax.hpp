#pragma once
// H.264 units written bit by bit, for tests and benchmarks: parameter sets announcing any size or
// format, and slices that carry only their header (the data is the stop bit), enough for libavcodec
// to allocate the picture and place it.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace molvex_platform::decoder::testing {

using Bytes = std::vector<std::uint8_t>;

// Writes H.264 syntax elements bit by bit.
class BitWriter {
 public:
  void u(std::uint32_t v, int n);
  void ue(std::uint32_t v);
  void se(std::int32_t v);
  void bits(const std::vector<bool>& more) { bits_.insert(bits_.end(), more.begin(), more.end()); }
  // The NAL unit: its header byte, the bits, the stop bit and zeros to the byte's end.
  Bytes nal(std::uint8_t header) const;
  // The same with emulation-prevention bytes where the bits would read as a start code.
  Bytes escaped_nal(std::uint8_t header) const;

 private:
  std::vector<bool> bits_;
};

// An SPS: baseline unless a format is given (then High 4:4:4 with those fields).
struct SpsFields {
  std::uint32_t mbs_w = 20, mbs_h = 15;
  std::uint32_t refs = 1;
  std::optional<std::uint32_t> chroma;  // chroma_format_idc
  std::uint32_t bits = 8;
  std::optional<std::uint32_t> reorder;  // a VUI with a bitstream restriction of this many frames
  std::uint32_t profile = 0;             // 0: as above
  std::uint32_t crop_right = 0;          // in chroma units (2 pixels for 4:2:0)
  std::uint32_t poc_type = 2;            // 0: with 8-bit pic_order_cnt_lsb (what the slices below need)
  bool truncated = false;                // ends (stop bit) before the crop and VUI flags
};

Bytes make_sps(const SpsFields& f);
// The PPS the slices below refer to (id 0, SPS 0, CAVLC).
Bytes plain_pps();

// A baseline picture parameter set (CAVLC, one slice group), read from an encoder's to be changed
// and written again.
struct PpsFields {
  std::uint32_t pps_id = 0, sps_id = 0;
  std::uint32_t ref_idx_l0_default_minus1 = 0, ref_idx_l1_default_minus1 = 0;
  bool weighted_pred = false;
  std::uint32_t weighted_bipred = 0;
  std::int32_t pic_init_qp_minus26 = 0, pic_init_qs_minus26 = 0, chroma_qp_index_offset = 0;
  bool deblocking_control = true, constrained_intra_pred = false, redundant_pic_cnt = false;
};
std::optional<PpsFields> read_pps(const Bytes& pps);
Bytes make_pps(const PpsFields& f);

// What the layout of a slice header depends on (frames only, no bottom-field POC).
struct SliceLayout {
  std::uint32_t log2_max_frame_num = 4, poc_type = 2, log2_max_poc_lsb = 4;
  bool delta_pic_order_always_zero = false;
  bool redundant_pic_cnt = false, weighted_pred = false, deblocking_control = true;
};

// A CAVLC slice of a frame, its header field by field and its data as it follows the header: an
// encoder's slice read, changed and written again keeps its blocks. I and P only.
struct SliceHeader {
  std::uint8_t nal_header = 0x41;  // nal_ref_idc and type
  std::uint32_t first_mb = 0, slice_type = 5, pps_id = 0, frame_num = 0;
  std::uint32_t idr_pic_id = 0, poc_lsb = 0;
  std::int32_t delta_poc = 0;
  std::uint32_t redundant_pic_cnt = 0;
  std::optional<std::uint32_t> ref_idx_active_minus1;               // num_ref_idx_active_override
  std::vector<std::array<std::uint32_t, 2>> reordering;             // (idc, value) before idc 3
  bool no_output_of_prior_pics = false, long_term_reference = false;  // an IDR's marking
  std::optional<std::vector<std::array<std::uint32_t, 3>>> mmco;    // (op, value, value) before op 0
  std::int32_t qp_delta = 0;
  std::uint32_t deblocking_idc = 0;
  std::int32_t alpha_offset = 0, beta_offset = 0;
  std::vector<bool> data;  // to the stop bit
  bool idr() const { return (nal_header & 0x1F) == 5; }
  bool reference() const { return (nal_header & 0x60) != 0; }
};
std::optional<SliceHeader> read_slice(const Bytes& nal, const SliceLayout& layout);
Bytes make_slice(const SliceHeader& h, const SliceLayout& layout);
// Data of a P slice that is one run of `skipped` blocks.
std::vector<bool> skip_run(std::uint32_t skipped);

// An IDR slice (I, a reference, POC 0) starting at macroblock `first_mb`.
Bytes idr_slice(std::uint32_t first_mb = 0);
// A non-IDR intra slice that is not a reference, with the given pic_order_cnt_lsb.
Bytes intra_slice(std::uint32_t poc_lsb, std::uint32_t first_mb = 0);

// The units behind 4-byte start codes.
Bytes annexb(std::initializer_list<Bytes> units);
void append_annexb(Bytes& au, const Bytes& unit);

}  // namespace molvex_platform::decoder::testing
