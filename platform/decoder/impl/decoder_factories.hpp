#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/decoder/decoder.hpp"

namespace molvex_platform::decoder {

// Pictures libavcodec took buffers for, as tests of the decoder's limits count them.
struct H264Allocations {
  std::atomic<std::uint64_t> pictures{0};
};

struct H264DecoderOptions {
  // Off only in tests, to reach the checks behind it (libavcodec's format callback, its buffer depth).
  bool sps_precheck = true;
  std::shared_ptr<H264Allocations> allocations;  // counted when set
};

MakeResult make_h264_decoder(H264DecoderOptions options = {});
MakeResult make_vp8_decoder();

}  // namespace molvex_platform::decoder
