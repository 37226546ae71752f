#pragma once
// The host's own share of a frame's delay, for the log: from the capture to the encoder's output and
// from there to the last packet written, collected per frame by the RTP sender and summarised
// (median and 95th percentile) once per period so that a latency measurement can split its figure.
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "media/captured_frame.hpp"

namespace molvex_host {

struct SendDelaySummary {
  double encode_median_ms = 0, encode_p95_ms = 0;  // capture -> encoded
  double send_median_ms = 0, send_p95_ms = 0;      // encoded -> last packet written
  double send_max_ms = 0;
  double paced_max_ms = 0;  // the longest a frame's packets were held back by pacing
  std::size_t frames = 0, key_frames = 0;
};

class SendDelay {
 public:
  explicit SendDelay(std::chrono::milliseconds period = std::chrono::seconds(5)) : period_(period) {}
  // One sent frame's instants.
  void add(molvex_media::MonoTime captured, molvex_media::MonoTime encoded, molvex_media::MonoTime sent,
           bool key = false, double paced_ms = 0);
  // The summary of the frames since the last one once a period has passed since the first of them;
  // the collection then starts afresh. Nothing before that, or without frames.
  std::optional<SendDelaySummary> take_due(molvex_media::MonoTime now);

 private:
  std::chrono::milliseconds period_;
  std::optional<molvex_media::MonoTime> since_;
  std::vector<double> encode_ms_, send_ms_;
  double paced_max_ms_ = 0;
  std::size_t key_frames_ = 0;
};

}  // namespace molvex_host
