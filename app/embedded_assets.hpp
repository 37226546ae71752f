#pragma once
// The files under web/, embedded at build time and served on molvex://localhost.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/webview/webview_shell.hpp"

namespace molvex_app {

struct EmbeddedAsset {
  std::string_view path;  // "/app/index.html"
  std::span<const unsigned char> bytes;
};

const std::vector<EmbeddedAsset>& embedded_assets();  // generated

// The content type for a path's extension (text types with charset UTF-8).
std::string_view asset_mime(std::string_view path);
std::optional<molvex_platform::webview::AssetView> find_asset(std::string_view path);

}  // namespace molvex_app
