#pragma once
// detect_proxy run on the blocking pool and awaited from the asynchronous runtime.
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "signal/proxy.hpp"

namespace molvex_signal {

using DetectProxyFn = std::function<std::optional<ProxyEndpoint>(const std::string& host)>;

// Runs detect (detect_proxy with the default sources when empty) on a blocking worker; a detection
// that throws counts as no proxy.
boost::asio::awaitable<std::optional<ProxyEndpoint>> probe_proxy(std::string host, DetectProxyFn detect = {});

}  // namespace molvex_signal
