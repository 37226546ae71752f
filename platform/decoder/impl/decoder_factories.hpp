#pragma once
#include "platform/decoder/decoder.hpp"

namespace molvex_platform::decoder {

MakeResult make_h264_decoder();
MakeResult make_vp8_decoder();

}  // namespace molvex_platform::decoder
