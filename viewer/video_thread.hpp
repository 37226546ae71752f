#pragma once
// The video thread ("molvex-video"): drains the packet queue into the frame assembler, requests
// repairs, skips frames once decoding lags, and passes decoded pictures to the render thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "viewer/decoded_frame.hpp"
#include "viewer/video_event.hpp"
#include "viewer/video_shared.hpp"

namespace molvex_viewer {

struct VideoThreadSettings {
  std::uint32_t nack_limit = 10;                 // MOLVEX_ASM_TRIES: 1..20
  std::optional<std::uint32_t> fixed_giveup_ms;  // MOLVEX_ASM_GIVEUP_MS: 50..5000, else adaptive
  // Decode failures in a row, of any frame type, that end the session: this many, or failures
  // going on this long without a picture in between.
  std::uint32_t error_streak_limit = 300;
  std::chrono::milliseconds error_streak_time{10000};
  // How long after the stream's first picture late frames are still decoded rather than dropped;
  // 0: late frames are always skipped.
  std::chrono::milliseconds start_catch_up{1000};
};

// Reads MOLVEX_ASM_TRIES and MOLVEX_ASM_GIVEUP_MS (values passed in for tests: nullptr = unset).
VideoThreadSettings video_settings_from(const char* tries, const char* giveup_ms);
VideoThreadSettings video_settings_from_env();

// Makes the decoder for a codec; tests swap in their own.
using DecoderFactory = std::function<molvex_platform::decoder::MakeResult(Codec)>;

// The thread body; returns when the queue closes, a stop is requested, or the decoder fails for
// good. `factory` defaults to make_decoder.
void video_thread(PacketReceiver receiver, Codec codec, std::shared_ptr<VideoShared> shared, VideoEventSink sink,
                  VideoThreadSettings settings = video_settings_from_env(), DecoderFactory factory = {});

}  // namespace molvex_viewer
