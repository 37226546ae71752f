// VP8 through libvpx with one thread. libvpx reuses its image buffers on the next call, so the
// planes are copied once into packed buffers that the picture owns.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include "platform/decoder/decoder.hpp"
#include "platform/decoder/impl/decoder_factories.hpp"

namespace molvex_platform::decoder {
namespace {

struct PackedPlanes {
  std::vector<std::uint8_t> y, u, v;
};

// Copies `rows` rows of `width` bytes into a packed buffer; a missing plane or one whose stride is
// narrower than its width becomes zeros.
std::vector<std::uint8_t> pack_plane(const unsigned char* data, int stride, std::uint32_t width, std::uint32_t rows) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * rows);
  if (!data || stride < 0 || static_cast<std::uint32_t>(stride) < width) return out;
  if (static_cast<std::uint32_t>(stride) == width) {
    std::memcpy(out.data(), data, out.size());
    return out;
  }
  for (std::uint32_t r = 0; r < rows; ++r) std::memcpy(out.data() + std::size_t(r) * width, data + std::size_t(r) * stride, width);
  return out;
}

class Vp8Decoder final : public VideoDecoder {
 public:
  // The context is initialised in place and never moved: libvpx keeps pointers into it.
  Vp8Decoder() = default;
  Vp8Decoder(const Vp8Decoder&) = delete;
  Vp8Decoder& operator=(const Vp8Decoder&) = delete;
  ~Vp8Decoder() override {
    if (ready_) vpx_codec_destroy(&ctx_);
  }

  vpx_codec_err_t init() {
    vpx_codec_dec_cfg_t cfg{};
    cfg.threads = 1;
    const vpx_codec_err_t rc = vpx_codec_dec_init(&ctx_, vpx_codec_vp8_dx(), &cfg, 0);
    ready_ = rc == VPX_CODEC_OK;
    return rc;
  }

  DecodeResult decode(std::span<const std::uint8_t> frame, bool key) override {
    const vpx_codec_err_t rc =
        vpx_codec_decode(&ctx_, frame.data(), static_cast<unsigned int>(frame.size()), nullptr, 0);
    if (rc != VPX_CODEC_OK) return DecodeError{"vpx_codec_decode 失败 " + std::to_string(static_cast<int>(rc))};
    vpx_codec_iter_t iter = nullptr;
    vpx_image_t* last = nullptr;
    while (vpx_image_t* img = vpx_codec_get_frame(&ctx_, &iter)) last = img;
    if (!last) return NoPicture{};
    if (last->fmt != VPX_IMG_FMT_I420 || last->d_w == 0 || last->d_h == 0) {
      return DecodeError{"不支持的 VP8 输出格式 " + std::to_string(static_cast<int>(last->fmt))};
    }
    const std::uint32_t w = last->d_w, h = last->d_h, cw = (w + 1) / 2, ch = (h + 1) / 2;
    auto packed = std::make_shared<PackedPlanes>();
    packed->y = pack_plane(last->planes[VPX_PLANE_Y], last->stride[VPX_PLANE_Y], w, h);
    packed->u = pack_plane(last->planes[VPX_PLANE_U], last->stride[VPX_PLANE_U], cw, ch);
    packed->v = pack_plane(last->planes[VPX_PLANE_V], last->stride[VPX_PLANE_V], cw, ch);
    DecodedPicture p;
    p.layout = PixelLayout::i420;
    p.width = w;
    p.height = h;
    p.key = key;
    p.planes[0] = {packed->y.data(), w, w, h};
    p.planes[1] = {packed->u.data(), cw, cw, ch};
    p.planes[2] = {packed->v.data(), cw, cw, ch};
    p.keeper = std::shared_ptr<const void>(std::move(packed));
    return p;
  }

  std::string name() const override { return "libvpx"; }

 private:
  vpx_codec_ctx_t ctx_{};
  bool ready_ = false;
};

}  // namespace

MakeResult make_vp8_decoder() {
  auto decoder = std::make_unique<Vp8Decoder>();
  const vpx_codec_err_t rc = decoder->init();
  if (rc != VPX_CODEC_OK) return DecodeError{"vpx_codec_dec_init 失败 " + std::to_string(static_cast<int>(rc))};
  return std::unique_ptr<VideoDecoder>(std::move(decoder));
}

}  // namespace molvex_platform::decoder
