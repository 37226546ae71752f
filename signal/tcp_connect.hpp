#pragma once
// A connected byte stream to host:port, directly (IPv4 addresses first, one at a time, each with its
// own limit) or through an HTTP CONNECT proxy. Both are cancellable at every await.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "signal/expected.hpp"
#include "signal/proxy.hpp"

namespace molvex_signal {

struct ConnectLimits {
  std::chrono::milliseconds per_address{5000};
};

struct TcpConnection {
  boost::asio::ip::tcp::socket socket;
  boost::asio::ip::tcp::endpoint peer;
};

// "a.b.c.d:port" or "[v6]:port".
std::string address_text(const boost::asio::ip::tcp::endpoint& endpoint);

boost::asio::awaitable<IoResult<TcpConnection>> tcp_connect(std::string host, std::uint16_t port,
                                                            ConnectLimits limits = {});

// The connect loop of tcp_connect over addresses already ordered; host names the error when the
// list is empty.
boost::asio::awaitable<IoResult<TcpConnection>> connect_in_order(std::vector<boost::asio::ip::tcp::endpoint> addresses,
                                                                 std::string host, ConnectLimits limits = {});

// Resolved (or literal) addresses of host in the order they are tried: IPv4 first, then IPv6, each
// group in the resolver's order.
std::vector<boost::asio::ip::tcp::endpoint> order_addresses(std::vector<boost::asio::ip::tcp::endpoint> found);

// A socket through the proxy's tunnel; nothing past the header's blank line was read, so the TLS
// handshake starts on a clean stream.
boost::asio::awaitable<IoResult<boost::asio::ip::tcp::socket>> proxy_connect_tunnel(ProxyEndpoint proxy,
                                                                                    std::string host,
                                                                                    std::uint16_t port,
                                                                                    ConnectLimits limits = {});

// The CONNECT request for host:port (IPv6 in brackets).
std::string connect_request_text(std::string_view host, std::uint16_t port);

}  // namespace molvex_signal
