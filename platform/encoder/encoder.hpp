#pragma once
// The H.264 compression service. Output comes as samples in the length-prefixed form with the
// parameter sets kept apart (like a format description), so one assembly path serves every
// backend. No FFmpeg types here.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/capture/pixel_buffer.hpp"

namespace molvex_platform::encoder {

struct SessionSettings {
  std::uint32_t width = 0, height = 0;  // even
};

struct RateSettings {
  std::uint32_t average_bps = 0;            // at most 2^31 - 1
  std::uint32_t expected_fps = 0;
  std::uint64_t limit_bytes = 0;            // at most this many bytes ...
  double limit_seconds = 1.0;               // ... in any window this long
  std::uint32_t still_qp = 0;               // the quantiser still areas are refined to; 0: the backend's
};

struct EncodedSample {
  std::int64_t pts_us = 0;                  // as given to encode()
  bool key = false;                         // a sync sample (IDR)
  std::vector<std::vector<std::uint8_t>> parameter_sets;  // SPS then PPS
  int nal_length_size = 4;
  std::vector<std::uint8_t> data;           // NAL units, each behind a big-endian length
};

// status 0 with a sample; status 0 without one: the frame was dropped; other status: failure.
using SampleCallback = std::function<void(int status, const EncodedSample* sample)>;

class H264Session {
 public:
  virtual ~H264Session() = default;
  // 0 or a failure status. Output may arrive at the callback before this returns.
  virtual int encode(capture::PixelBufferRef picture, std::int64_t pts_us, bool force_key) = 0;
  // 0, or the status refusing the data-rate limit (the average rate and frame rate still apply).
  virtual int apply_rate(const RateSettings& rate) = 0;
  // Delivers every pending frame; the session takes no frames afterwards.
  virtual void complete_frames() = 0;
  // Still areas wait to be re-coded finer: the last picture should be encoded again at the frame
  // rate rather than only to keep the stream alive.
  virtual bool refining() const { return false; }
  // The instant (in the time stamps given to encode) from which the next frame would re-code some
  // of those areas, as the rate allows, or let through a changed picture the rate held back (an
  // encode that returned 0 and gave no sample); none when nothing waits or the rate never allows it.
  virtual std::optional<std::int64_t> refine_from_us() const { return std::nullopt; }
  // Took over an encoder warmed by an earlier session (its one-time work is done).
  virtual bool reused() const { return false; }
  // Does the encoder's one-time work (the memory its first frames touch) on `picture`, giving
  // nothing out and learning nothing of it: the next frame is a key frame costed as if first.
  // False where the encoder cannot.
  virtual bool warm_up(capture::PixelBufferRef picture) {
    (void)picture;
    return false;
  }
};

struct CreateFailure {
  int status = -1;
  std::string text;
};

using CreateResult = std::variant<std::unique_ptr<H264Session>, CreateFailure>;

class H264Backend {
 public:
  virtual ~H264Backend() = default;
  // require_hardware: only a hardware encoder will do. Low latency: real time, no reordering,
  // constrained baseline, BT.709, no periodic key frames.
  virtual CreateResult create(const SessionSettings& settings, const RateSettings& rate, bool require_hardware,
                              SampleCallback callback) = 0;
  virtual std::string software_name() const = 0;  // "libx264"

  // Set by the first caller whose hardware request failed: the backend's hardware is absent for
  // its whole life and later sessions go straight to software. True for the first caller only.
  bool note_hardware_absent() { return !hardware_absent_.exchange(true); }
  bool hardware_absent() const { return hardware_absent_.load(); }

 private:
  std::atomic<bool> hardware_absent_{false};
};

// libx264 itself, told which macroblocks did not change since the frame before (libavcodec cannot
// pass that on), which saves most of its work on a screen. Software only. A session's libx264
// instance is kept for `keep_warm` after it ends, for the next session of the same size and rate.
std::unique_ptr<H264Backend> make_x264_backend(std::chrono::steady_clock::duration keep_warm = std::chrono::seconds(60));
// The one the media encoder uses unless given another.
std::shared_ptr<H264Backend> shared_x264_backend();

// libavcodec: libx264 in software; this build has no hardware H.264 encoder.
std::unique_ptr<H264Backend> make_libavcodec_backend();
// One libavcodec backend shared by the whole process, so its hardware probe runs once.
std::shared_ptr<H264Backend> shared_libavcodec_backend();

}  // namespace molvex_platform::encoder
