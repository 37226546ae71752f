/*
 * Binds an acceptor to port 0 so the system picks a free port, records that port before the I/O
 * thread starts, then runs the accept loop on a private io_context thread; each accepted socket's
 * handler is spawned detached on that same context.
 */
#include "signal/testing/loopback_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace molvex_signal::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

LoopbackServer::LoopbackServer(Handler handler, const std::string& address) : handler_(std::move(handler)) {
  tcp::endpoint endpoint(asio::ip::make_address(address), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(ioc_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
}

LoopbackServer::~LoopbackServer() {
  // stop runs on the I/O thread and join waits for run to return, so no handler is resumed after
  // destruction.
  asio::post(ioc_, [this] { ioc_.stop(); });
  thread_.join();
}

asio::awaitable<void> LoopbackServer::accept_loop() {
  while (true) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    // An accept error ends the loop, as happens when the context shuts down.
    if (ec) co_return;
    asio::co_spawn(ioc_, handler_(std::move(socket)), asio::detached);
  }
}

}  // namespace molvex_signal::testing
