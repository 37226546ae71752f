#pragma once
// A minimal HTTP/1.1 GET over http:// or https:// (one request per connection, at most three
// redirects, never from https to http; a proxy configured for HTTPS is used for https:// URLs).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "signal/expected.hpp"
#include "signal/proxy_probe.hpp"
#include "signal/tcp_connect.hpp"

namespace molvex_signal {

inline constexpr const char* kHttpUserAgent = "molvex-update-check";

struct HttpGetOptions {
  // Runs on the blocking pool; empty means detect_proxy with the default sources.
  DetectProxyFn detect_proxy;
  ConnectLimits limits;
};

// The body, or one error text. No time limit of its own beyond the per-address connect limit.
boost::asio::awaitable<Expected<std::string, std::string>> http_get(std::string url, std::uint64_t max_body,
                                                                    HttpGetOptions options = {});

// The request sent for path and Host value.
std::string http_request_text(std::string_view path, std::string_view host_header);

}  // namespace molvex_signal
