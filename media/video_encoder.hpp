#pragma once
// The H.264 encoder of the host's encoder thread: captured frames in, Annex B access units out
// (SPS and PPS in front of every key frame), at a bit rate that can change while it runs.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "media/captured_frame.hpp"
#include "platform/encoder/encoder.hpp"

namespace molvex_media {

struct EncoderConfig {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bitrate = 0;  // bit/s
  std::uint32_t fps = 0;
  std::uint32_t still_qp = 0;  // the quantiser still areas are refined to; 0: the encoder's own
};

struct EncodedFrame {
  std::vector<std::uint8_t> bytes;  // one access unit, Annex B
  MonoTime captured_at;             // epoch + presentation time in whole microseconds
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool key = false;
  MonoTime encoded_at{};            // when the encoder handed it out, if its receiver noted it
};

// Thread-safe; called from inside encode() on the encoder thread here, possibly later elsewhere.
using EncodedFrameSink = std::function<void(EncodedFrame)>;

struct EncoderState;
class VideoEncoder;
using EncoderCreate = std::variant<std::unique_ptr<VideoEncoder>, std::string>;

class VideoEncoder {
 public:
  static EncoderCreate create(const EncoderConfig& config, EncodedFrameSink sink, MonoTime epoch,
                              std::shared_ptr<molvex_platform::encoder::H264Backend> backend);
  // With the libx264 backend.
  static EncoderCreate create(const EncoderConfig& config, EncodedFrameSink sink, MonoTime epoch);

  // Flushes pending frames to the sink, then releases the session.
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // A frame of another size rebuilds the session first. Error text on failure.
  std::optional<std::string> encode(const CapturedFrame& frame, bool force_key_frame);
  // `still_qp` 0 keeps the one in force.
  void set_rate(std::uint32_t bitrate, std::uint32_t fps, std::uint32_t still_qp = 0);
  EncoderConfig config() const;
  // Still areas wait to be re-coded finer: from this instant on the last frame is worth encoding
  // again at the frame rate (the rate allows some of that re-coding by then).
  std::optional<MonoTime> refine_at() const;
  std::string name() const;  // "libx264(软件)"
  // Its session took over an encoder warmed by an earlier one: the first frame costs no more than
  // any other key frame.
  bool reused() const;
  // The encoder's one-time work done on `frame` (of its size), which goes nowhere: see
  // H264Session::warm_up. False where it cannot.
  bool warm_up(const CapturedFrame& frame);

  explicit VideoEncoder(std::unique_ptr<EncoderState> state);

 private:
  std::unique_ptr<EncoderState> state_;
};

// The rate a configuration asks for: the average clamped to 2^31 - 1, and at most 1.5 times the
// bit rate in any one-second window (not clamped).
molvex_platform::encoder::RateSettings rate_settings(std::uint32_t bitrate, std::uint32_t fps, std::uint32_t still_qp = 0);

}  // namespace molvex_media
