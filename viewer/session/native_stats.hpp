#pragma once
// The statistics list "native_stats" answers, in the shape of the W3C webrtc-stats dictionaries so
// the page reads it as it would read its own stack's getStats(): the WebRTC layer's transport,
// candidate-pair, candidate, codec and video inbound-rtp entries, the last one carrying the
// pipeline's numbers and a "molvexNative" diagnostics object. Without a video entry from the layer
// an "IT-native" entry stands in for it.
#include "viewer/pipeline_stats.hpp"
#include "viewer/session/session_state.hpp"

namespace molvex_viewer {

struct StatsInputs {
  PipelineStats pipeline;
  bool has_pipeline = false;
  std::uint64_t queue_drops = 0;
  RttSource rtt_source = RttSource::none;
  VideoCodec codec = VideoCodec::h264;
  bool flexfec = false;
};

// Pure: the layer's report and the inputs to the list. `now_unix_ms` stamps "IT-native".
Json build_native_stats(const rtc::StatsReport& report, const StatsInputs& inputs, std::uint64_t now_unix_ms);

// Fetches the layer's report (waits for the network thread), then copies the pipeline's counters.
Json native_stats_list(NativeSessionState& session);

}  // namespace molvex_viewer
