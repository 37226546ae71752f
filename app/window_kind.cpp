/*
 * Maps window labels to kinds and names, and refuses labels of the wrong kind.
 */
#include "app/window_kind.hpp"

namespace molvex_app {

std::optional<WindowKind> window_kind_of_label(std::string_view label) {
  if (label == "main") return WindowKind::app;
  if (label.starts_with("viewer-")) return WindowKind::viewer;
  if (label == "overlay") return WindowKind::overlay;
  return std::nullopt;
}

std::string_view window_kind_name(WindowKind kind) {
  switch (kind) {
    case WindowKind::app: return "app";
    case WindowKind::viewer: return "viewer";
    case WindowKind::overlay: return "overlay";
  }
  return "";
}

std::optional<std::string> require_window_kind(std::string_view label, WindowKind kind) {
  // An unknown label gives no kind, which never equals `kind`, so it is always refused.
  if (window_kind_of_label(label) == kind) return std::nullopt;
  return std::string(kForbidden);
}

}  // namespace molvex_app
