#pragma once
// RFC 6184 packetization mode 1: NAL units found between Annex B start codes become single-NAL
// payloads, FU-A fragments when larger than the limit, and SPS with PPS travel together as one
// STAP-A ahead of the next other NAL unit. Access-unit delimiters and filler data are dropped.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace molvex_host {

// The NAL units of an Annex B buffer. A start code is 00 00 01 with every zero byte directly in
// front of it, so a NAL unit never ends in the zeros of the next start code. A buffer without any
// start code is one NAL unit.
std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> data);

class H264Payloader {
 public:
  // The payloads of one access unit, in order; none for an empty one.
  std::vector<std::vector<std::uint8_t>> payload(std::span<const std::uint8_t> access_unit, std::size_t limit);

 private:
  void emit_nal(std::span<const std::uint8_t> nal, std::size_t limit, std::vector<std::vector<std::uint8_t>>& out);
  std::vector<std::uint8_t> sps_, pps_;  // kept until both are there
};

}  // namespace molvex_host
