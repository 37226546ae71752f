/*
 * Turns the page's ping/pong traffic and ICE statistics into the round-trip time handed to the
 * frame assembler. ctrl_pong_sample adds to a window of at most four samples in RoundTrip, the
 * stats path stores ice_rtt_ms's result beside it, and choose_rtt combines both into one value
 * each time either changes.
 */
#include "viewer/session/rtt.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/json_read.hpp"

namespace molvex_viewer {

std::string_view rtt_source_text(RttSource source) {
  switch (source) {
    case RttSource::ice: return "ice";
    case RttSource::ctrl: return "ctrl";
    default: return "default";
  }
}

bool ctrl_pong_sample(RoundTrip& rt, std::string_view text, std::uint64_t now) {
  // A cheap filter before parsing: most control messages are not pongs.
  if (text.find("\"pong\"") == std::string_view::npos) return false;
  auto json = molvex_core::json_read(text);
  if (!json || !json->is_object()) return false;
  auto t = json->find("t");
  auto ts = json->find("ts");
  if (t == json->end() || !t->is_string() || t->get_ref<const std::string&>() != "pong") return false;
  if (ts == json->end() || !ts->is_number()) return false;
  std::uint64_t sent = 0;
  if (ts->is_number_unsigned()) {
    sent = ts->get<std::uint64_t>();
  } else if (ts->is_number_integer()) {
    // A negative integer ts becomes 0, which then fails the 10 s window below whenever now is
    // 10000 ms or more.
    sent = ts->get<std::int64_t>() < 0 ? 0 : static_cast<std::uint64_t>(ts->get<std::int64_t>());
  } else {
    const double d = ts->get<double>();
    // Written as !(d > 0) so that NaN also lands here.
    if (!(d > 0)) sent = 0;  // negatives (and NaN) become 0
    else if (d >= 18446744073709551615.0) sent = std::numeric_limits<std::uint64_t>::max();
    else sent = static_cast<std::uint64_t>(d);
  }
  // Example: now 5000 and ts 4200 give a sample of 800 ms. The bound keeps every stored sample
  // under 10000, so the uint32 cast cannot truncate.
  if (now < sent || now - sent >= 10000) return false;
  rt.samples.push_back(static_cast<std::uint32_t>(now - sent));
  while (rt.samples.size() > 4) rt.samples.pop_front();
  return true;
}

std::optional<RttValue> choose_rtt(const RoundTrip& rt) {
  RttValue v;
  if (!rt.samples.empty()) {
    v.ms = *std::min_element(rt.samples.begin(), rt.samples.end());
    v.source = RttSource::ctrl;
    // Example: samples {40, 35} and ICE 35 give 35 from ICE; with ICE 36 the ctrl value 35 stands.
    if (rt.ice_ms && !(v.ms < *rt.ice_ms)) {
      v.ms = *rt.ice_ms;  // a tie goes to ICE
      v.source = RttSource::ice;
    }
  } else if (rt.ice_ms) {
    v.ms = *rt.ice_ms;
    v.source = RttSource::ice;
  } else {
    return std::nullopt;
  }
  // Raised to 1 so that 0 is never a chosen value; update_rtt reads a previous 0 as nothing set
  // yet.
  if (v.ms == 0) v.ms = 1;
  return v;
}

std::optional<std::uint32_t> ice_rtt_ms(double seconds) {
  if (!(seconds > 0) || !std::isfinite(seconds)) return std::nullopt;
  // Example: 0.0125 s gives 12.5 and rounds to 13; 0.0004 s gives 0 and the next line raises it to
  // 1.
  const double ms = std::round(seconds * 1000.0);
  if (ms < 1) return 1u;
  if (ms > 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(ms);
}

}  // namespace molvex_viewer
