#pragma once
// The application icon: the drawing rendered once at the sizes window managers and panels ask for,
// installed as GTK's default icon list so every window (dialogs too) carries it. Main thread only.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

namespace molvex_platform::webview {

inline constexpr int kAppIconSizes[] = {16, 32, 48, 64, 128, 256};

// Renders the SVG at every size of kAppIconSizes and makes it the default icon of new windows.
// None on success, else why there is no icon (the windows then keep the theme's).
std::optional<std::string> install_app_icon(std::string_view svg);
// The installed icon of exactly `size` pixels (borrowed), or nullptr.
GdkPixbuf* app_icon_of_size(int size);
// Writes the installed icon of `size` as <dir>/<name>.png through a temporary name, for processes
// that take icons by file (tray hosts). False when there is no icon or it cannot be written.
bool write_app_icon_png(const std::filesystem::path& dir, const std::string& name, int size);

}  // namespace molvex_platform::webview
