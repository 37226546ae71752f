#pragma once
// What the native viewer reads from the host's offer before it builds anything: the one video codec
// it will decode (whichever of VP8 and H.264 the host lists first) and whether FlexFEC is offered.
// A plain line scan, so the choice does not depend on the WebRTC layer's own codec matching.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace molvex_viewer {

struct OfferAnalysis {
  std::vector<std::uint8_t> payload_types;        // the first m=video line's formats, in order
  std::map<std::uint8_t, std::string> encodings;   // a=rtpmap text after the payload type
  std::map<std::uint8_t, std::string> parameters;  // a=fmtp text after the payload type
  struct Flexfec {
    std::uint8_t payload_type = 0;
    std::string parameters;
  };
  std::optional<Flexfec> flexfec;
};

OfferAnalysis analyse_offer(std::string_view sdp);

enum class VideoCodec { vp8, h264 };

struct CodecChoice {
  VideoCodec codec = VideoCodec::h264;
  std::uint8_t payload_type = 0;
  std::string encoding;    // "H264/90000" as offered
  std::string parameters;  // empty when the offer has no fmtp for it
};

// The first payload type that is VP8, or H.264 with "packetization-mode=1" among its parameters.
// Error: "offer 里没有本机能解码的视频编码".
std::variant<CodecChoice, std::string> choose_codec(const OfferAnalysis& offer);

// MOLVEX_FLEXFEC: exactly "0" after trimming white space switches FlexFEC off.
bool flexfec_enabled_from_env();

std::string_view codec_name(VideoCodec codec);  // "VP8" or "H264"

}  // namespace molvex_viewer
