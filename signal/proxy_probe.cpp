#include "signal/proxy_probe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "signal/impl/blocking_pool.hpp"

namespace molvex_signal {

namespace {

// A plain coroutine rather than a capturing lambda: GCC 12 frees a coroutine lambda's captures twice.
boost::asio::awaitable<std::optional<ProxyEndpoint>> detect_in_pool(DetectProxyFn detect, std::string host) {
  co_return detect(host);
}

}  // namespace

boost::asio::awaitable<std::optional<ProxyEndpoint>> probe_proxy(std::string host, DetectProxyFn detect) {
  if (!detect) detect = [](const std::string& h) { return detect_proxy(h); };
  try {
    co_return co_await boost::asio::co_spawn(blocking_pool(), detect_in_pool(std::move(detect), std::move(host)),
                                             boost::asio::use_awaitable);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace molvex_signal
