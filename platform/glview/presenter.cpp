#include "platform/glview/presenter.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/glview/picture_view.hpp"

namespace molvex_platform::glview {

namespace {

bool is_software_rasteriser(std::string_view renderer) {
  std::string lower(renderer);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view name : {"llvmpipe", "softpipe", "swrast", "software rasterizer"}) {
    if (lower.find(name) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Presenter choose_presenter(const char* forced, const char* compositing_disabled, std::string_view gl_renderer,
                           bool gl_usable) {
  if (forced && std::string_view(forced) == "gl") return Presenter::gl;
  if (forced && std::string_view(forced) == "software") return Presenter::software;
  if (!gl_usable) return Presenter::software;
  const bool composited = !compositing_disabled || std::string_view(compositing_disabled).empty() ||
                          std::string_view(compositing_disabled) == "0";
  return composited && is_software_rasteriser(gl_renderer) ? Presenter::software : Presenter::gl;
}

Presenter viewer_presenter() {
  return choose_presenter(std::getenv("MOLVEX_PRESENTER"), std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"),
                          gl_renderer_name(), !gl_probe_device().has_value());
}

std::optional<std::string> paint_pages_on_cpu_for_software_gl() {
  constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
  if (std::getenv(kCpuPainting) != nullptr) return std::nullopt;  // the user's own choice stands
  std::string renderer = gl_renderer_name();
  if (!is_software_rasteriser(renderer)) return std::nullopt;
  ::setenv(kCpuPainting, "1", 0);
  return renderer;
}

std::optional<std::string> viewer_presenter_unavailable() {
  if (viewer_presenter() == Presenter::software) return std::nullopt;
  return gl_probe_device();
}

}  // namespace molvex_platform::glview
