/*
 * Builds and parses H.264 NAL units bit by bit for tests. BitWriter collects fixed-width and
 * Exp-Golomb fields and turns them into a NAL unit, escaping start-code patterns on request. The
 * local BitReader walks an Rbsp from h264_bits::rbsp_of and turns ok() false on any read past its
 * last bit. read_pps/make_pps and read_slice/make_slice handle the same fields in the same order,
 * so a unit can be read, edited and written again with the bits after its header kept. The
 * remaining helpers write fixed SPS, PPS and slice units and join units behind start codes.
 */
#include "platform/decoder/testing/h264_syntax.hpp"

#include <algorithm>

#include "platform/decoder/impl/h264_bits.hpp"

namespace molvex_platform::decoder::testing {
namespace {

// Reads the RBSP bit by bit and knows where it is, so what follows a header can be copied.
class BitReader {
 public:
  explicit BitReader(h264_bits::Rbsp rbsp) : rbsp_(std::move(rbsp)) {}
  bool ok() const { return ok_; }
  // Reads n bits, most significant first. Each bit past the end reads as 0 and turns ok() false.
  std::uint32_t u(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | bit();
    return v;
  }
  // Counts zeros up to the first 1, then reads that many more bits. For bits 00101, zeros=2 and
  // the suffix is 01, so the result is (1<<2)-1+1 = 4. More than 31 zeros could not fit in 32
  // bits, so the read fails and returns 0.
  std::uint32_t ue() {
    int zeros = 0;
    while (ok_ && bit() == 0) {
      if (++zeros > 31) ok_ = false;
    }
    if (!ok_) return 0;
    return static_cast<std::uint32_t>((std::uint64_t(1) << zeros) - 1 + u(zeros));
  }
  // Odd codes map to positive values and even codes to negative ones: k=1 gives 1, k=2 gives -1,
  // k=3 gives 2 and k=4 gives -2.
  std::int32_t se() {
    const std::uint32_t k = ue();
    return (k & 1) ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
  }
  // Takes every bit from the current position to the end of the Rbsp, which leaves the reader at
  // the end. It returns empty when nothing is left.
  std::vector<bool> rest() {
    std::vector<bool> out;
    while (pos_ < rbsp_.bits) out.push_back(bit() != 0);
    return out;
  }

 private:
  // Takes bits from each byte high bit first. A read past rbsp_.bits clears ok_ for good and
  // yields 0, so callers can check ok() once after a run of reads.
  std::uint32_t bit() {
    if (pos_ >= rbsp_.bits) {
      ok_ = false;
      return 0;
    }
    const std::uint32_t b = (rbsp_.bytes[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  h264_bits::Rbsp rbsp_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace

// Appends the low n bits of v, highest first. Bits of v above n are dropped.
void BitWriter::u(std::uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) bits_.push_back((v >> i) & 1);
}

// Writes v+1 in binary, preceded by as many zeros as it has bits after its leading 1. For v=3, x=4
// (100) and len=2, so the code is 00100. The 64-bit sum keeps v=UINT32_MAX from wrapping to 0.
void BitWriter::ue(std::uint32_t v) {
  const std::uint64_t x = std::uint64_t(v) + 1;
  int len = 0;
  while ((x >> len) > 1) ++len;
  u(0, len);
  for (int i = len; i >= 0; --i) bits_.push_back((x >> i) & 1);
}

// This is the inverse of BitReader::se: a positive v becomes 2v-1, and zero or a negative v
// becomes -2v. So v=2 writes code 3 and v=-2 writes code 4.
void BitWriter::se(std::int32_t v) { ue(v > 0 ? std::uint32_t(2 * v - 1) : std::uint32_t(-2 * std::int64_t(v))); }

// Works on a copy, so the writer is left as it was and can be extended and emitted again. For the
// bits 101, the stop bit and padding make the payload byte 10110000.
Bytes BitWriter::nal(std::uint8_t header) const {
  std::vector<bool> bits = bits_;
  bits.push_back(true);
  while (bits.size() % 8) bits.push_back(false);
  Bytes out{header};
  for (std::size_t i = 0; i < bits.size(); i += 8) {
    std::uint8_t b = 0;
    for (int k = 0; k < 8; ++k) b = static_cast<std::uint8_t>(b << 1 | bits[i + k]);
    out.push_back(b);
  }
  return out;
}

// After two zero bytes, any byte from 0 to 3 gets a 03 inserted before it, and the zero count
// restarts. The header byte is copied as is and not counted. A payload of 00 00 01 becomes 00 00
// 03 01.
Bytes BitWriter::escaped_nal(std::uint8_t header) const {
  const Bytes plain = nal(header);
  Bytes out{plain[0]};
  int zeros = 0;
  for (std::size_t i = 1; i < plain.size(); ++i) {
    if (zeros >= 2 && plain[i] <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(plain[i]);
    zeros = plain[i] == 0 ? zeros + 1 : 0;
  }
  return out;
}

// A profile of 0 becomes 66 without a chroma format and 244 with one. The level byte is 40 and the
// SPS id is 0. The chroma block also writes both bit depths and clears the transform-bypass and
// scaling-matrix flags.
Bytes make_sps(const SpsFields& f) {
  BitWriter w;
  const std::uint32_t profile = f.profile ? f.profile : f.chroma ? 244 : 66;
  w.u(profile, 8); w.u(0, 8); w.u(40, 8); w.ue(0);
  if (f.chroma) {
    w.ue(*f.chroma);
    if (*f.chroma == 3) w.u(0, 1);  // separate_colour_plane
    w.ue(f.bits - 8); w.ue(f.bits - 8); w.u(0, 1); w.u(0, 1);
  }
  w.ue(0);  // log2_max_frame_num_minus4
  w.ue(f.poc_type);
  // POC type 0 is followed by log2_max_pic_order_cnt_lsb_minus4 = 4, which gives the 8-bit LSB
  // that idr_slice and intra_slice write.
  if (f.poc_type == 0) w.ue(4);
  w.ue(f.refs); w.u(0, 1);
  // Writes the picture size in macroblocks less one, so the defaults 20x15 give 320x240.
  // frame_mbs_only and direct_8x8_inference are then set.
  w.ue(f.mbs_w - 1); w.ue(f.mbs_h - 1); w.u(1, 1); w.u(1, 1);
  // A truncated SPS stops here, so nal() puts the stop bit where the cropping flag would be.
  if (f.truncated) return w.nal(0x67);
  w.u(f.crop_right ? 1 : 0, 1);
  if (f.crop_right) { w.ue(0); w.ue(f.crop_right); w.ue(0); w.ue(0); }
  w.u(f.reorder ? 1 : 0, 1);
  if (f.reorder) {
    // As OpenH264 writes it: nothing but the bitstream restriction.
    w.u(0, 5);  // aspect, overscan, signal type, chroma location, timing
    w.u(0, 2);  // NAL and VCL HRD
    w.u(0, 1);  // pic_struct_present
    // Sets the bitstream restriction and allows motion vectors over picture edges. It writes 0 for
    // both the byte and bit limits and 16 for the horizontal and vertical vector-length logs.
    w.u(1, 1); w.u(1, 1); w.ue(0); w.ue(0); w.ue(16); w.ue(16);
    // max_dec_frame_buffering is kept at no less than both refs and the reorder count.
    w.ue(*f.reorder); w.ue(std::max(f.refs, *f.reorder));
  }
  return w.nal(0x67);
}

Bytes plain_pps() { return {0x68, 0xCE, 0x38, 0x80}; }

// Only a unit of type 8 with at least two bytes is parsed.
std::optional<PpsFields> read_pps(const Bytes& pps) {
  if (pps.size() < 2 || (pps[0] & 0x1F) != 8) return std::nullopt;
  auto rbsp = h264_bits::rbsp_of(pps);
  if (!rbsp) return std::nullopt;
  BitReader r(std::move(*rbsp));
  PpsFields f;
  f.pps_id = r.ue();
  f.sps_id = r.ue();
  // The || short-circuits, so the first rejected flag returns before later fields are read.
  if (r.u(1) || r.u(1) || r.ue() != 0) return std::nullopt;  // CABAC, bottom-field POC, slice groups
  f.ref_idx_l0_default_minus1 = r.ue();
  f.ref_idx_l1_default_minus1 = r.ue();
  f.weighted_pred = r.u(1) != 0;
  f.weighted_bipred = r.u(2);
  f.pic_init_qp_minus26 = r.se();
  f.pic_init_qs_minus26 = r.se();
  f.chroma_qp_index_offset = r.se();
  f.deblocking_control = r.u(1) != 0;
  f.constrained_intra_pred = r.u(1) != 0;
  f.redundant_pic_cnt = r.u(1) != 0;
  if (!r.ok() || !r.rest().empty()) return std::nullopt;  // a High profile's extension is not kept
  return f;
}

// Writes the fields in read_pps order, with the three fields that read_pps rejects written as 0.
Bytes make_pps(const PpsFields& f) {
  BitWriter w;
  w.ue(f.pps_id); w.ue(f.sps_id); w.u(0, 1); w.u(0, 1); w.ue(0);
  w.ue(f.ref_idx_l0_default_minus1); w.ue(f.ref_idx_l1_default_minus1);
  w.u(f.weighted_pred, 1); w.u(f.weighted_bipred, 2);
  w.se(f.pic_init_qp_minus26); w.se(f.pic_init_qs_minus26); w.se(f.chroma_qp_index_offset);
  w.u(f.deblocking_control, 1); w.u(f.constrained_intra_pred, 1); w.u(f.redundant_pic_cnt, 1);
  return w.escaped_nal(0x68);
}

// Field widths and whether fields are present come from the layout. Only P (0) and I (2) slices,
// taken modulo 5, are accepted. A P slice under weighted prediction is refused, because its weight
// table is not parsed.
std::optional<SliceHeader> read_slice(const Bytes& nal, const SliceLayout& l) {
  if (nal.size() < 2) return std::nullopt;
  auto rbsp = h264_bits::rbsp_of(nal);
  if (!rbsp) return std::nullopt;
  BitReader r(std::move(*rbsp));
  SliceHeader h;
  h.nal_header = nal[0];
  h.first_mb = r.ue();
  h.slice_type = r.ue();
  const std::uint32_t type = h.slice_type % 5;
  if (type != 0 && type != 2) return std::nullopt;
  h.pps_id = r.ue();
  h.frame_num = r.u(static_cast<int>(l.log2_max_frame_num));
  if (h.idr()) h.idr_pic_id = r.ue();
  if (l.poc_type == 0) h.poc_lsb = r.u(static_cast<int>(l.log2_max_poc_lsb));
  if (l.poc_type == 1 && !l.delta_pic_order_always_zero) h.delta_poc = r.se();
  if (l.redundant_pic_cnt) h.redundant_pic_cnt = r.ue();
  if (type == 0) {
    // The count is stored only when the override flag is set. make_slice uses whether it holds a
    // value to write the flag.
    if (r.u(1)) h.ref_idx_active_minus1 = r.ue();
    if (r.u(1)) {
      // Reads at most 33 entries. idc 3 ends the list and is not stored.
      for (int i = 0; i < 33 && r.ok(); ++i) {
        const std::uint32_t idc = r.ue();
        if (idc == 3) break;
        h.reordering.push_back({idc, r.ue()});
      }
    }
    if (l.weighted_pred) return std::nullopt;
  }
  if (h.reference()) {
    if (h.idr()) {
      h.no_output_of_prior_pics = r.u(1) != 0;
      h.long_term_reference = r.u(1) != 0;
    } else if (r.u(1)) {
      h.mmco.emplace();
      // Reads up to 67 operations, and op 0 ends the list. Ops 1, 2, 3, 4 and 6 carry one value,
      // op 3 carries a second, and op 5 carries none.
      for (int i = 0; i < 67 && r.ok(); ++i) {
        std::array<std::uint32_t, 3> op{r.ue(), 0, 0};
        if (op[0] == 0) break;
        if (op[0] == 1 || op[0] == 3 || op[0] == 2 || op[0] == 4 || op[0] == 6) op[1] = r.ue();
        if (op[0] == 3) op[2] = r.ue();
        h.mmco->push_back(op);
      }
    }
  }
  h.qp_delta = r.se();
  if (l.deblocking_control) {
    h.deblocking_idc = r.ue();
    // A deblocking_idc of 1 turns the filter off, so the offsets are present only for other
    // values.
    if (h.deblocking_idc != 1) {
      h.alpha_offset = r.se();
      h.beta_offset = r.se();
    }
  }
  // The data is taken before ok() is checked, so a header that ran past the end still fails.
  h.data = r.rest();
  if (!r.ok()) return std::nullopt;
  return h;
}

// Mirrors read_slice. An engaged ref_idx_active_minus1, a non-empty reordering list and an engaged
// mmco each set their flag, and the end markers 3 and 0 are added. A weight table is never
// written.
Bytes make_slice(const SliceHeader& h, const SliceLayout& l) {
  BitWriter w;
  const std::uint32_t type = h.slice_type % 5;
  w.ue(h.first_mb); w.ue(h.slice_type); w.ue(h.pps_id);
  w.u(h.frame_num, static_cast<int>(l.log2_max_frame_num));
  if (h.idr()) w.ue(h.idr_pic_id);
  if (l.poc_type == 0) w.u(h.poc_lsb, static_cast<int>(l.log2_max_poc_lsb));
  if (l.poc_type == 1 && !l.delta_pic_order_always_zero) w.se(h.delta_poc);
  if (l.redundant_pic_cnt) w.ue(h.redundant_pic_cnt);
  if (type == 0) {
    w.u(h.ref_idx_active_minus1 ? 1 : 0, 1);
    if (h.ref_idx_active_minus1) w.ue(*h.ref_idx_active_minus1);
    w.u(h.reordering.empty() ? 0 : 1, 1);
    if (!h.reordering.empty()) {
      for (const auto& [idc, value] : h.reordering) {
        w.ue(idc);
        w.ue(value);
      }
      w.ue(3);
    }
  }
  if (h.reference()) {
    if (h.idr()) {
      w.u(h.no_output_of_prior_pics, 1);
      w.u(h.long_term_reference, 1);
    } else {
      w.u(h.mmco ? 1 : 0, 1);
      if (h.mmco) {
        for (const auto& op : *h.mmco) {
          w.ue(op[0]);
          if (op[0] == 1 || op[0] == 3 || op[0] == 2 || op[0] == 4 || op[0] == 6) w.ue(op[1]);
          if (op[0] == 3) w.ue(op[2]);
        }
        w.ue(0);
      }
    }
  }
  w.se(h.qp_delta);
  if (l.deblocking_control) {
    w.ue(h.deblocking_idc);
    if (h.deblocking_idc != 1) {
      w.se(h.alpha_offset);
      w.se(h.beta_offset);
    }
  }
  // The kept data is followed by nal()'s own stop bit and padding.
  w.bits(h.data);
  return w.escaped_nal(h.nal_header);
}

// Uses the same code as BitWriter::ue: a run of 2 skipped blocks gives x=3 and len=1, which is
// 011.
std::vector<bool> skip_run(std::uint32_t skipped) {
  std::vector<bool> out;
  const std::uint64_t x = std::uint64_t(skipped) + 1;
  int len = 0;
  while ((x >> len) > 1) ++len;
  out.assign(static_cast<std::size_t>(len), false);
  for (int i = len; i >= 0; --i) out.push_back(((x >> i) & 1) != 0);
  return out;
}

// The header byte gives nal_ref_idc 3 and type 5, and slice_type 7 is I. frame_num takes 4 bits
// and the POC LSB takes 8, to match make_sps with poc_type 0. No deblocking fields follow the QP
// delta.
Bytes idr_slice(std::uint32_t first_mb) {
  BitWriter w;
  w.ue(first_mb); w.ue(7); w.ue(0); w.u(0, 4);  // first_mb, slice_type I, pps, frame_num
  w.ue(0); w.u(0, 8);                            // idr_pic_id, pic_order_cnt_lsb
  w.u(0, 2); w.se(0);                            // dec_ref_pic_marking, slice_qp_delta
  return w.nal(0x65);
}

// Type 1 with nal_ref_idc 0 means that no idr_pic_id and no marking are written. frame_num is 1.
Bytes intra_slice(std::uint32_t poc_lsb, std::uint32_t first_mb) {
  BitWriter w;
  w.ue(first_mb); w.ue(7); w.ue(0); w.u(1, 4);
  w.u(poc_lsb, 8); w.se(0);
  return w.nal(0x01);
}

// Prefixes each unit with 00 00 00 01.
void append_annexb(Bytes& au, const Bytes& unit) {
  au.insert(au.end(), {0, 0, 0, 1});
  au.insert(au.end(), unit.begin(), unit.end());
}

Bytes annexb(std::initializer_list<Bytes> units) {
  Bytes au;
  for (const Bytes& u : units) append_annexb(au, u);
  return au;
}

}  // namespace molvex_platform::decoder::testing
