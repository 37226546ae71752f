#pragma once
// The name under which a running program answers later starts ("show your window"). One program
// owns one data directory on one display: a start with another data directory (another HOME) must
// start on its own, and a start on another display must not raise a window on a screen its user
// cannot see.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace molvex_app {

// The display a start belongs to: the X display without its screen number (":0.0" is ":0"), else
// the Wayland display name, else empty.
std::string instance_display(const std::optional<std::string>& x_display,
                             const std::optional<std::string>& wayland_display);

// "<identifier>-<uid>-<16 hex digits>", the digits a hash of the data directory and the display.
std::string instance_key(std::string_view identifier, unsigned uid, const std::filesystem::path& data_dir,
                         std::string_view display);

}  // namespace molvex_app
