#pragma once
// H.264 units written bit by bit, for tests and benchmarks: parameter sets announcing any size or
// format, and slices that carry only their header (the data is the stop bit), enough for libavcodec
// to allocate the picture and place it.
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
  // The NAL unit: its header byte, the bits, the stop bit and zeros to the byte's end.
  Bytes nal(std::uint8_t header) const;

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

// An IDR slice (I, a reference, POC 0) starting at macroblock `first_mb`.
Bytes idr_slice(std::uint32_t first_mb = 0);
// A non-IDR intra slice that is not a reference, with the given pic_order_cnt_lsb.
Bytes intra_slice(std::uint32_t poc_lsb, std::uint32_t first_mb = 0);

// The units behind 4-byte start codes.
Bytes annexb(std::initializer_list<Bytes> units);
void append_annexb(Bytes& au, const Bytes& unit);

}  // namespace molvex_platform::decoder::testing
