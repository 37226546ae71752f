/*
 * Picks the libvpx VP8 factory for Codec::vp8 and the H.264 factory for every other codec.
 */
#include "platform/decoder/decoder.hpp"
#include "platform/decoder/impl/decoder_factories.hpp"

namespace molvex_platform::decoder {

MakeResult make_decoder(Codec codec) { return codec == Codec::vp8 ? make_vp8_decoder() : make_h264_decoder(); }

}  // namespace molvex_platform::decoder
