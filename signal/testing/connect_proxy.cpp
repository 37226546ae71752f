/*
 * Test CONNECT proxy. Each accepted connection runs serve, which reads the request header to the
 * blank line, records it under the mutex, sends reply_'s bytes and, for a reply starting "HTTP/1.1
 * 200", connects upstream. Two pump coroutines then relay bytes in opposite directions, sharing
 * both sockets through shared_ptr so neither closes while the other still runs.
 */
#include "signal/testing/connect_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "signal/proxy.hpp"

namespace molvex_signal::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Copies until a read or write fails, then half-closes `to` so its peer sees EOF while the
// opposite direction may keep going.
asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  char buf[4096];
  while (true) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
    auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf, n), kTuple);
    if (wec) break;
  }
  boost::system::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

ConnectProxy::ConnectProxy(Reply reply) : reply_(std::move(reply)) {
  // server_ is declared last, so it is destroyed first and its thread stops before the fields
  // serve uses go away.
  server_ = std::make_unique<LoopbackServer>([this](tcp::socket s) { return serve(std::move(s)); });
}

std::vector<std::string> ConnectProxy::requests() const {
  // A copy under the lock, because serve appends from the server's thread.
  std::lock_guard lock(mutex_);
  return requests_;
}

asio::awaitable<void> ConnectProxy::serve(tcp::socket socket) {
  std::string data;
  auto [ec, n] =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(data, 65536), "\r\n\r\n", kTuple);
  if (ec) co_return;
  std::string request = data.substr(0, n);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  std::string reply = reply_(request);
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(reply), kTuple);
  // Any reply other than 200 ends the connection right after it is sent.
  if (wec || !reply.starts_with("HTTP/1.1 200")) co_return;

  // "CONNECT host:port HTTP/1.1"
  auto b = request.find(' ');
  auto e = request.find(' ', b + 1);
  auto target = parse_host_port(request.substr(b + 1, e - b - 1), 0);
  if (!target) co_return;
  auto executor = co_await asio::this_coro::executor;
  auto upstream = std::make_shared<tcp::socket>(executor);
  boost::system::error_code bad_address;
  tcp::endpoint endpoint(asio::ip::make_address(target->first, bad_address), target->second);
  // route_all_to overrides the requested target with a port on 127.0.0.1.
  if (route_port_ != 0) endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), route_port_);
  // Tests only ever reach this machine: any other target ends the tunnel here, never leaves the host.
  else if (bad_address || !endpoint.address().is_loopback()) co_return;
  auto [cec] = co_await upstream->async_connect(endpoint, kTuple);
  if (cec) co_return;
  auto client = std::make_shared<tcp::socket>(std::move(socket));
  // Bytes the client sent after the header were already read into data, so they are forwarded
  // first or they would be lost.
  if (data.size() > n) co_await asio::async_write(*upstream, asio::buffer(data.substr(n)), kTuple);
  asio::co_spawn(executor, pump(upstream, client), asio::detached);
  // One direction runs detached and the other is awaited; the shared_ptrs keep both sockets alive
  // until both pumps end.
  co_await pump(client, upstream);
}

}  // namespace molvex_signal::testing
