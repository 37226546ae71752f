/*
 * Reads proxy settings given as "key : value" lines and returns the HTTPS proxy for host.
 * HTTPSEnable, HTTPSProxy and HTTPSPort are taken from top-level lines, and value lines inside an
 * ExceptionsList block become bypass entries; the proxy is returned only when enabled, complete
 * and not bypassed for host.
 */
#include "signal/proxy.hpp"
#include "signal/utf8_text.hpp"

namespace molvex_signal {

std::optional<ProxyEndpoint> proxy_from_scutil_text(std::string_view host, std::string_view text) {
  bool in_exceptions = false;
  bool enabled = false;
  std::optional<std::string> proxy_host;
  std::optional<std::uint16_t> port;
  std::vector<std::string> exceptions;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    line = trim_unicode(line);
    auto sep = line.find(" : ");
    // Inside the exceptions block each "index : value" line adds its value; a line starting with
    // '}' closes the block.
    if (in_exceptions) {
      if (line.starts_with('}')) {
        in_exceptions = false;
      } else if (sep != std::string_view::npos) {
        exceptions.emplace_back(trim_unicode(line.substr(sep + 3)));
      }
      continue;
    }
    if (line.size() >= 14 && line.starts_with("ExceptionsList") && line.ends_with('{')) {
      in_exceptions = true;
      continue;
    }
    if (sep == std::string_view::npos) continue;
    auto key = trim_unicode(line.substr(0, sep));
    auto value = trim_unicode(line.substr(sep + 3));
    if (key == "HTTPSEnable") {
      // Only an exact "1" enables; a later line for the same key replaces an earlier one.
      enabled = value == "1";
    } else if (key == "HTTPSProxy") {
      proxy_host = std::string(value);
    } else if (key == "HTTPSPort") {
      port = parse_port_text(value);
    }
  }
  // All three settings are needed; an empty proxy host counts as missing.
  if (!enabled || !proxy_host || proxy_host->empty() || !port) return std::nullopt;
  if (proxy_bypassed(host, exceptions)) return std::nullopt;
  return ProxyEndpoint{*proxy_host, *port};
}

}  // namespace molvex_signal
