#pragma once
// A small HTTP CONNECT proxy for tests: it records each request header, answers with a scripted
// reply, and when that reply is a 200 it relays bytes to the requested target in both directions.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "signal/testing/loopback_server.hpp"

namespace molvex_signal::testing {

class ConnectProxy {
 public:
  // reply(request header) → the bytes sent back (status line, headers, blank line, maybe more).
  using Reply = std::function<std::string(const std::string& request)>;
  static std::string established() { return "HTTP/1.1 200 Connection established\r\n\r\n"; }

  explicit ConnectProxy(Reply reply = [](const std::string&) { return established(); });
  // Tunnels every CONNECT to this local port instead of the requested target (for targets that
  // exist only in the test's imagination).
  void route_all_to(std::uint16_t port) { route_port_ = port; }

  std::uint16_t port() const { return server_->port(); }
  std::vector<std::string> requests() const;

 private:
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
  Reply reply_;
  std::atomic<std::uint16_t> route_port_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace molvex_signal::testing
