/*
 * Picks the HTTP proxy for a host. Environment variables come first, unless the host matches a
 * `NO_PROXY` rule; the desktop's settings come next, handed to `proxy_from_scutil_text` together
 * with the host. `ProxySources` lets both lookups be replaced, and an empty function counts as
 * absent.
 */
#include <cstdlib>

#include "signal/proxy.hpp"
#include "signal/utf8_text.hpp"

namespace molvex_signal {

namespace {

// A value that is not UTF-8 cannot be a usable address: treat the variable as absent.
std::optional<std::string> text_var(const ProxySources& sources, const char* name) {
  // Without a lookup function every variable reads as absent.
  if (!sources.getenv) return std::nullopt;
  auto value = sources.getenv(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::vector<std::string> env_bypass_rules(const ProxySources& sources) {
  // The lowercase name is read only when the uppercase one is absent or not UTF-8.
  std::optional<std::string> value = text_var(sources, "NO_PROXY");
  if (!value) value = text_var(sources, "no_proxy");
  std::vector<std::string> rules;
  if (!value) return rules;
  std::string_view rest = *value;
  while (true) {
    // Example: "a.com, .b.org;;c" gives ["a.com", ".b.org", "c"]; empty pieces between separators
    // are dropped.
    auto cut = rest.find_first_of(",; \t\n");
    auto piece = trim_unicode(rest.substr(0, cut));
    if (!piece.empty()) rules.emplace_back(piece);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return rules;
}

std::optional<ProxyEndpoint> env_proxy(const ProxySources& sources) {
  // The first usable variable in this order wins; an unusable one falls through to the next.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    auto raw = text_var(sources, name);
    if (!raw) continue;
    std::string_view value = trim_unicode(*raw);
    if (value.empty()) continue;
    std::string lower = ascii_lower(value);
    if (lower.starts_with("http://")) {
      value.remove_prefix(7);
    } else if (lower.find("://") != std::string::npos) {
      continue;  // only HTTP proxies speak CONNECT
    }
    value = value.substr(0, value.find('/'));
    if (auto at = value.rfind('@'); at != std::string_view::npos) value.remove_prefix(at + 1);
    auto parsed = parse_host_port(value, 80);
    if (!parsed || parsed->first.empty()) continue;
    return ProxyEndpoint{parsed->first, parsed->second};
  }
  return std::nullopt;
}

}  // namespace

ProxySources default_proxy_sources() {
  ProxySources sources;
  sources.getenv = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
  sources.system_settings = [] { return gsettings_proxy_settings(); };
  return sources;
}

std::optional<ProxyEndpoint> detect_proxy(std::string_view host) {
  return detect_proxy(host, default_proxy_sources());
}

std::optional<ProxyEndpoint> detect_proxy(std::string_view host, const ProxySources& sources) {
  // A bypass skips only the environment proxy; the desktop settings are still consulted with their
  // own exception list.
  if (!proxy_bypassed(host, env_bypass_rules(sources))) {
    if (auto found = env_proxy(sources)) return found;
  }
  if (!sources.system_settings) return std::nullopt;
  auto text = sources.system_settings();
  if (!text) return std::nullopt;
  return proxy_from_scutil_text(host, utf8_lossy(*text));
}

}  // namespace molvex_signal
