#include "app/instance_key.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace molvex_app {

std::string instance_display(const std::optional<std::string>& x_display,
                             const std::optional<std::string>& wayland_display) {
  if (x_display && !x_display->empty()) {
    std::string d = *x_display;
    // host:display.screen: every screen of one server is the same place for a window.
    const auto colon = d.rfind(':');
    if (colon != std::string::npos) {
      const auto dot = d.find('.', colon);
      if (dot != std::string::npos) d.erase(dot);
    }
    return "x11/" + d;
  }
  if (wayland_display && !wayland_display->empty()) return "wayland/" + *wayland_display;
  return {};
}

std::string instance_key(std::string_view identifier, unsigned uid, const std::filesystem::path& data_dir,
                         std::string_view display) {
  // FNV-1a over the normalised folder and the display: a short, stable name for the socket.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  auto mix = [&hash](std::string_view bytes) {
    for (unsigned char c : bytes) {
      hash ^= c;
      hash *= 0x100000001b3ULL;
    }
  };
  std::string dir = data_dir.lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  mix(dir);
  mix(std::string_view("\0", 1));
  mix(display);
  return fmt::format("{}-{}-{:016x}", identifier, uid, hash);
}

}  // namespace molvex_app
