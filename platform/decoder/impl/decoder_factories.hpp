#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/decoder/decoder.hpp"

namespace molvex_platform::decoder {

// What reached libavcodec, as tests of the decoder's limits count it.
struct H264Allocations {
  std::atomic<std::uint64_t> pictures{0};        // buffers libavcodec took for pictures
  std::atomic<std::uint64_t> largest_pixels{0};  // the largest of them, width x height
  std::atomic<std::uint64_t> most_units{0};      // the most NAL units handed over in one packet
};

struct H264DecoderOptions {
  // Off only in tests, to reach the checks behind it (libavcodec's format callback, its buffer depth).
  bool sps_precheck = true;
  std::shared_ptr<H264Allocations> allocations;  // counted when set
  int threads = 0;  // libavcodec's slice threads; 0: its own choice, one a core
};

MakeResult make_h264_decoder(H264DecoderOptions options = {});
MakeResult make_vp8_decoder();

}  // namespace molvex_platform::decoder
