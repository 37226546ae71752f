#pragma once
// The three quality presets a viewer can pick, and the cap for a phone viewer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace molvex_host {

struct QualityPreset {
  std::string name;
  std::uint32_t bitrate = 0;    // bit/s
  std::uint32_t fps = 0;
  std::uint32_t max_width = 0;  // pixels; 0: no limit
  bool operator==(const QualityPreset&) const = default;
};

// "smooth", "balanced" or "hd", matched exactly (case-sensitive).
std::optional<QualityPreset> parse_quality_preset(std::string_view name);
// The preset of a configured name, "balanced" when it names none.
QualityPreset quality_preset_or_default(std::string_view name);
inline bool quality_preset_differs(const QualityPreset& a, const QualityPreset& b) { return !(a == b); }

// The quantiser still areas of the picture are refined to once the screen stops changing: fine
// enough that settled text is sharp in every preset, a little coarser where the rate is lower.
std::uint32_t still_qp_of(const QualityPreset& preset);

// A phone viewer: at most 3 Mbit/s, 30 fps and 1600 pixels wide.
QualityPreset cap_for_mobile(const QualityPreset& preset);

}  // namespace molvex_host
