/*
 * Makes a direct TCP connection. tcp_connect uses the host as an IP literal when it parses as one
 * and otherwise resolves it; order_addresses puts IPv4 first, and connect_in_order tries the
 * addresses one at a time, each raced against its own timer. The first success is returned;
 * otherwise the error of the last address tried, or a host-not-found error when the list was
 * empty.
 */
#include "signal/tcp_connect.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace molvex_signal {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

std::string address_text(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::vector<tcp::endpoint> order_addresses(std::vector<tcp::endpoint> found) {
  // Stable, so each family keeps the resolver's order: [v6a, v4a, v6b, v4b] becomes [v4a, v4b,
  // v6a, v6b].
  std::stable_partition(found.begin(), found.end(), [](const tcp::endpoint& e) { return e.address().is_v4(); });
  return found;
}

asio::awaitable<IoResult<TcpConnection>> tcp_connect(std::string host, std::uint16_t port, ConnectLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> addresses;
  boost::system::error_code parse_error;
  // A literal such as "::1" skips the resolver and gives exactly one endpoint.
  auto literal = asio::ip::make_address(host, parse_error);
  if (!parse_error) {
    addresses.emplace_back(literal, port);
  } else {
    tcp::resolver resolver(executor);
    auto [ec, results] =
        co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return unexpected(IoError{ec, ec.message()});
    for (const auto& entry : results) addresses.push_back(entry.endpoint());
  }
  co_return co_await connect_in_order(order_addresses(std::move(addresses)), std::move(host), limits);
}

asio::awaitable<IoResult<TcpConnection>> connect_in_order(std::vector<tcp::endpoint> addresses, std::string host,
                                                          ConnectLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  // Only reported when there is no address to try; any attempt replaces it.
  IoError last{asio::error::host_not_found, fmt::format("{} 没有解析到地址", host)};
  for (const auto& address : addresses) {
    tcp::socket socket(executor);
    asio::steady_timer timer(executor, limits.per_address);
    // Whichever finishes first wins and the other operation is cancelled; index 0 of the result is
    // the connect.
    auto outcome = co_await (socket.async_connect(address, asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 0) {
      auto [ec] = std::get<0>(outcome);
      if (!ec) co_return TcpConnection{std::move(socket), address};
      last = IoError{ec, fmt::format("{}：{}", address_text(address), ec.message())};
    } else {
      // The timer won: this address counts as timed out and the loop moves on with a fresh socket
      // and timer.
      last = IoError{asio::error::timed_out, fmt::format("{}：连接超时", address_text(address))};
    }
  }
  co_return unexpected(std::move(last));
}

}  // namespace molvex_signal
