#pragma once
// The round-trip time the frame assembler uses: the smallest of the last four ping/pong samples on
// the control channel, or the selected ICE candidate pair's time when that is smaller or equal.
// The samples come from the page's own ping/pong with the host: the session reads the pongs as they
// pass through to the page and sends nothing itself.
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

namespace molvex_viewer {

enum class RttSource : std::uint32_t { none = 0, ice = 1, ctrl = 2 };

std::string_view rtt_source_text(RttSource source);  // "default", "ice", "ctrl"

// Owned by the event loop.
struct RoundTrip {
  std::deque<std::uint32_t> samples;  // ms, at most 4, oldest first
  std::optional<std::uint32_t> ice_ms;
};

// Takes a sample from a "ctrl" text when it is {"t":"pong","ts":number} with ts not after now and
// less than 10 s before it. True when a sample was taken.
bool ctrl_pong_sample(RoundTrip& rt, std::string_view text, std::uint64_t now_unix_ms);

struct RttValue {
  std::uint32_t ms = 0;  // at least 1
  RttSource source = RttSource::none;
};

// The value the samples and the ICE time give now; nothing when neither exists.
std::optional<RttValue> choose_rtt(const RoundTrip& rt);

// An ICE round-trip time in seconds as milliseconds: rounded half away from zero, 1..4294967295;
// nothing when not above 0.
std::optional<std::uint32_t> ice_rtt_ms(double seconds);

}  // namespace molvex_viewer
