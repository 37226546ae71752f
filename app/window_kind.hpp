#pragma once
// A window's kind follows from its label alone: "main", "viewer-<connection ID>", "overlay".
#include <optional>
#include <string>
#include <string_view>

namespace molvex_app {

enum class WindowKind { app = 0, viewer = 1, overlay = 2 };

inline constexpr std::string_view kForbidden = "禁止访问";

std::optional<WindowKind> window_kind_of_label(std::string_view label);
// "app", "viewer", "overlay": the names pages and page log lines use.
std::string_view window_kind_name(WindowKind kind);
// None when the label is of exactly that kind, else "禁止访问".
std::optional<std::string> require_window_kind(std::string_view label, WindowKind kind);

}  // namespace molvex_app
