#pragma once
// A listener on a loopback address with its own I/O thread; each accepted socket goes to a coroutine.
// The base of the scripted HTTP server and the CONNECT proxy used by the tests.
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace molvex_signal::testing {

class LoopbackServer {
 public:
  using Handler = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;
  explicit LoopbackServer(Handler handler, const std::string& address = "127.0.0.1");
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  boost::asio::io_context& io() { return ioc_; }

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::io_context ioc_{1};
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  Handler handler_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace molvex_signal::testing
