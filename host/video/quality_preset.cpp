#include "host/video/quality_preset.hpp"

#include <algorithm>

namespace molvex_host {

std::optional<QualityPreset> parse_quality_preset(std::string_view name) {
  if (name == "smooth") return QualityPreset{"smooth", 2000000, 30, 1280};
  if (name == "balanced") return QualityPreset{"balanced", 5000000, 30, 1920};
  if (name == "hd") return QualityPreset{"hd", 12000000, 60, 0};
  return std::nullopt;
}

QualityPreset quality_preset_or_default(std::string_view name) {
  if (auto preset = parse_quality_preset(name)) return *preset;
  return *parse_quality_preset("balanced");
}

// Settled text measured from the screens with these: the worst 16x16 block's mean |dY| 2.4-2.9 in
// hd, 3.4-3.9 in balanced, 4.1-5.0 in smooth (a block is visibly off above 12). Each step finer
// costs about 12 % more bits, and a screen is refined at the preset's rate.
std::uint32_t still_qp_of(const QualityPreset& preset) {
  if (preset.name == "hd") return 22;
  if (preset.name == "smooth") return 28;
  return 25;
}

QualityPreset cap_for_mobile(const QualityPreset& preset) {
  QualityPreset capped = preset;
  capped.bitrate = std::min(preset.bitrate, 3000000u);
  capped.fps = std::min(preset.fps, 30u);
  capped.max_width = preset.max_width == 0 ? 1600 : std::min(preset.max_width, 1600u);
  return capped;
}

}  // namespace molvex_host
