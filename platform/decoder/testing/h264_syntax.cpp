#include "platform/decoder/testing/h264_syntax.hpp"

#include <algorithm>

namespace molvex_platform::decoder::testing {

void BitWriter::u(std::uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) bits_.push_back((v >> i) & 1);
}

void BitWriter::ue(std::uint32_t v) {
  const std::uint64_t x = std::uint64_t(v) + 1;
  int len = 0;
  while ((x >> len) > 1) ++len;
  u(0, len);
  for (int i = len; i >= 0; --i) bits_.push_back((x >> i) & 1);
}

void BitWriter::se(std::int32_t v) { ue(v > 0 ? std::uint32_t(2 * v - 1) : std::uint32_t(-2 * std::int64_t(v))); }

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
  if (f.poc_type == 0) w.ue(4);
  w.ue(f.refs); w.u(0, 1);
  w.ue(f.mbs_w - 1); w.ue(f.mbs_h - 1); w.u(1, 1); w.u(1, 1);
  if (f.truncated) return w.nal(0x67);
  w.u(f.crop_right ? 1 : 0, 1);
  if (f.crop_right) { w.ue(0); w.ue(f.crop_right); w.ue(0); w.ue(0); }
  w.u(f.reorder ? 1 : 0, 1);
  if (f.reorder) {
    // As OpenH264 writes it: nothing but the bitstream restriction.
    w.u(0, 5);  // aspect, overscan, signal type, chroma location, timing
    w.u(0, 2);  // NAL and VCL HRD
    w.u(0, 1);  // pic_struct_present
    w.u(1, 1); w.u(1, 1); w.ue(0); w.ue(0); w.ue(16); w.ue(16);
    w.ue(*f.reorder); w.ue(std::max(f.refs, *f.reorder));
  }
  return w.nal(0x67);
}

Bytes plain_pps() { return {0x68, 0xCE, 0x38, 0x80}; }

Bytes idr_slice(std::uint32_t first_mb) {
  BitWriter w;
  w.ue(first_mb); w.ue(7); w.ue(0); w.u(0, 4);  // first_mb, slice_type I, pps, frame_num
  w.ue(0); w.u(0, 8);                            // idr_pic_id, pic_order_cnt_lsb
  w.u(0, 2); w.se(0);                            // dec_ref_pic_marking, slice_qp_delta
  return w.nal(0x65);
}

Bytes intra_slice(std::uint32_t poc_lsb, std::uint32_t first_mb) {
  BitWriter w;
  w.ue(first_mb); w.ue(7); w.ue(0); w.u(1, 4);
  w.u(poc_lsb, 8); w.se(0);
  return w.nal(0x01);
}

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
