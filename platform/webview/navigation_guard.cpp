// The web views stay on the embedded pages: every other navigation and every new window is refused.
#include <algorithm>
#include <cctype>
#include <string>

#include "core/base/log.hpp"
#include "platform/webview/webview_shell.hpp"

namespace molvex_platform::webview {
namespace {

constexpr std::string_view kNavigationGuardLog = "molvex::ui";

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Scheme (lower case) and host (lower case, without user, port or IPv6 brackets) of a URI; the host
// is empty for URIs without an authority (about:blank, data:).
std::pair<std::string, std::string> scheme_and_host(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos) return {"", ""};
  std::string scheme = lower(uri.substr(0, colon));
  std::string_view rest = uri.substr(colon + 1);
  if (!rest.starts_with("//")) return {scheme, ""};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') == std::string_view::npos ? host.size() - 1 : host.find(']') - 1);
  } else if (auto c = host.find(':'); c != std::string_view::npos) {
    host = host.substr(0, c);
  }
  return {scheme, lower(host)};
}

}  // namespace

bool navigation_allowed(std::string_view uri) {
  auto [scheme, host] = scheme_and_host(uri);
  if (scheme == "molvex" && host == "localhost") return true;
  molvex_core::log::warn(kNavigationGuardLog, "[main] 已阻止页面导航到 {}://{}", scheme, host);
  return false;
}

void log_new_window_refused(std::string_view uri) {
  auto [scheme, host] = scheme_and_host(uri);
  molvex_core::log::warn(kNavigationGuardLog, "[main] 已阻止打开新窗口 {}://{}", scheme, host);
}

}  // namespace molvex_platform::webview
