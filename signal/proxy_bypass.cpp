/*
 * Decides whether a host bypasses the proxy. Trailing dots are dropped and case is folded, and
 * loopback names always bypass. After that, each non-empty trimmed rule is tried in order, and the
 * first match wins.
 */
#include "signal/proxy.hpp"
#include "signal/utf8_text.hpp"

namespace molvex_signal {

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// "*.lan" matches "lan" and "a.lan" but not "xlan". "10.*" is a prefix, ".lan" a plain suffix, and
// "<local>" any dotless host. A bare "example.com" matches itself and its subdomains.
bool rule_matches(std::string_view h, std::string_view r) {
  if (r == "*") return true;
  if (r == "<local>") return h.find('.') == std::string_view::npos;
  if (r.starts_with("*.")) {
    auto x = r.substr(2);
    return h == x || (h.size() > x.size() && ends_with(h, x) && h[h.size() - x.size() - 1] == '.');
  }
  if (r.ends_with('*')) return h.starts_with(r.substr(0, r.size() - 1));
  if (r.starts_with('.')) return ends_with(h, r);
  return h == r || (h.size() > r.size() && ends_with(h, r) && h[h.size() - r.size() - 1] == '.');
}

}  // namespace

bool proxy_bypassed(std::string_view host, const std::vector<std::string>& rules) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string h = ascii_lower(host);
  if (h == "localhost" || h == "::1" || h.starts_with("127.")) return true;
  for (const auto& rule : rules) {
    std::string r = ascii_lower(trim_unicode(rule));
    if (r.empty()) continue;
    if (rule_matches(h, r)) return true;
  }
  return false;
}

}  // namespace molvex_signal
