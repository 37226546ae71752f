#pragma once
// The video decoding service of the native viewer: H.264 through libavcodec, VP8 through libvpx.
// No FFmpeg or libvpx types here; a picture keeps the decoder's buffers alive through `keeper`, so
// the renderer reads the decoder's own planes without a copy.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace molvex_platform::decoder {

enum class Codec { vp8, h264 };

// Largest picture either decoder accepts: each side at most 8192, the area at most 35651584
// (8192 x 4352). Checked before the decoder allocates a picture.
inline constexpr std::uint32_t kMaxSide = 8192;
inline constexpr std::uint64_t kMaxPixels = 35651584;

enum class PixelLayout { i420, nv12 };

// One plane: `height` rows of `width` samples, each row `stride` bytes after the previous one.
struct Plane {
  const std::uint8_t* data = nullptr;
  std::uint32_t stride = 0;  // bytes from one row to the next, >= the row's byte length
  std::uint32_t width = 0;   // samples per row (for NV12's CbCr plane: pairs per row)
  std::uint32_t height = 0;  // rows
};

// A decoded picture. I420: planes Y, U, V (chroma (w+1)/2 x (h+1)/2). NV12: planes Y and CbCr,
// planes[2] empty. Rows may be padded (stride > width): upload with the stride, not the width.
struct DecodedPicture {
  PixelLayout layout = PixelLayout::i420;
  std::array<Plane, 3> planes{};
  std::uint32_t width = 0, height = 0;
  bool bt709 = false;       // otherwise BT.601
  bool full_range = false;  // otherwise video range; both decoders report video range
  bool key = false;         // the input was marked as a key frame
  std::shared_ptr<const void> keeper;  // owns the memory the planes point into
  // The decoder's count of frames given to it, this picture's frame included (0: not counted).
  std::uint64_t sequence = 0;
  // Per row of 16 pixels, 1 where the picture equals the one of `sequence - 1`; empty: not known.
  std::vector<std::uint8_t> still_rows;
};

struct NoPicture {};  // the decoder kept the input and gave nothing back (yet)
struct DecodeError {
  std::string text;
};

using DecodeResult = std::variant<DecodedPicture, NoPicture, DecodeError>;

class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;
  // H.264: one Annex B access unit; VP8: one frame without payload descriptors.
  virtual DecodeResult decode(std::span<const std::uint8_t> frame, bool key) = 0;
  // For the statistics: "libvpx"; "libavcodec" before the first session, then "libavcodec(sw)".
  virtual std::string name() const = 0;
  // The one-time set-up of a decoding session (its worker threads), done before the first frame
  // comes so that the first picture does not wait for it. What decode accepts stays the same.
  virtual void prepare() {}
};

using MakeResult = std::variant<std::unique_ptr<VideoDecoder>, DecodeError>;

MakeResult make_decoder(Codec codec);

}  // namespace molvex_platform::decoder
