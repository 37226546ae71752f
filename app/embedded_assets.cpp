/*
 * Serves the embedded web files: find_asset matches a path exactly and pairs its bytes with the
 * content type that asset_mime derives from the path's ending.
 */
#include "app/embedded_assets.hpp"

#include <utility>

namespace molvex_app {

std::string_view asset_mime(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},       {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},  {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"}, {".svg", "image/svg+xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},       {".png", "image/png"},
      {".ico", "image/x-icon"},                    {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
  };
  // Case-sensitive suffix match, first hit wins; "/a/logo.PNG", or a path with no listed ending,
  // gets application/octet-stream.
  for (const auto& [ext, mime] : kTypes) {
    if (path.ends_with(ext)) return mime;
  }
  return "application/octet-stream";
}

std::optional<molvex_platform::webview::AssetView> find_asset(std::string_view path) {
  // Linear scan; the path must equal the stored one exactly, leading slash included.
  for (const EmbeddedAsset& a : embedded_assets()) {
    if (a.path == path) return molvex_platform::webview::AssetView{asset_mime(path), a.bytes};
  }
  return std::nullopt;
}

}  // namespace molvex_app
