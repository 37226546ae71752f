#include "viewer/session/quality_choice.hpp"

#include <nlohmann/json.hpp>

namespace molvex_viewer {

std::optional<std::uint32_t> chosen_frame_rate(std::string_view ctrl_text) {
  // Most ctrl messages are pings and clipboard texts: only one naming the quality is parsed.
  if (ctrl_text.find("\"quality\"") == std::string_view::npos) return std::nullopt;
  const auto m = nlohmann::json::parse(ctrl_text, nullptr, /*allow_exceptions=*/false);
  if (!m.is_object() || m.value("t", "") != "quality") return std::nullopt;
  const auto level = m.find("level");
  if (level == m.end() || !level->is_string()) return std::nullopt;
  // The presets' rates, as the page's library and the host define them.
  const std::string& name = level->get_ref<const std::string&>();
  if (name == "smooth" || name == "balanced") return 30;
  if (name == "hd") return 60;
  return std::nullopt;
}

}  // namespace molvex_viewer
