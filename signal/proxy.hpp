#pragma once
// Whether a host is reached through an HTTPS (CONNECT) proxy, and which one: the proxy environment
// variables first, the desktop's proxy settings second, each with its bypass list.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace molvex_signal {

struct ProxyEndpoint {
  std::string host;  // host name or IP literal; IPv6 is kept bare, brackets are added when written
  std::uint16_t port = 0;
  friend bool operator==(const ProxyEndpoint&, const ProxyEndpoint&) = default;
};

// Decimal digits with one optional leading "+", 0 to 65535; nothing else.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

// "host", "host:port", "[v6]", "[v6]:port"; an unbracketed IPv6 literal is all host.
std::optional<std::pair<std::string, std::uint16_t>> parse_host_port(std::string_view text,
                                                                     std::uint16_t default_port);

// True when the host must be reached directly (local hosts always; then the first matching rule).
bool proxy_bypassed(std::string_view host, const std::vector<std::string>& rules);

// The settings text in the format of macOS "scutil --proxy" (a pure parser: the format is what the
// desktop feeds us, whichever tool produced it).
std::optional<ProxyEndpoint> proxy_from_scutil_text(std::string_view host, std::string_view text);

// Where detect_proxy reads from; tests replace both.
struct ProxySources {
  // The environment variable's raw bytes, or nothing when unset.
  std::function<std::optional<std::string>(const char* name)> getenv;
  // The system settings as scutil-format text, or nothing when there are none. Blocking.
  std::function<std::optional<std::string>()> system_settings;
};
// The process environment and, on Linux, the GNOME proxy settings through gsettings.
ProxySources default_proxy_sources();

// Blocking (may start a subprocess): run it on a blocking worker. Never fails; absent means direct.
std::optional<ProxyEndpoint> detect_proxy(std::string_view host);
std::optional<ProxyEndpoint> detect_proxy(std::string_view host, const ProxySources& sources);

// GNOME's proxy settings as gsettings prints them, turned into scutil-format text so that one parser
// reads both. mode/host/port/ignore_hosts are the printed GVariant values ("'manual'", "'p.example'",
// "3128", "['localhost', '*.lan']"); nothing when a value does not read.
std::optional<std::string> scutil_text_from_gsettings(std::string_view mode, std::string_view https_host,
                                                      std::string_view https_port,
                                                      std::string_view ignore_hosts);
// Runs gsettings (argument vector, no shell) when the org.gnome.system.proxy schema exists.
std::optional<std::string> gsettings_proxy_settings();

}  // namespace molvex_signal
