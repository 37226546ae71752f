#pragma once
// An HTTP (or HTTPS) server that answers each request with bytes a test scripts, then closes the
// connection; it records every request it read.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "signal/testing/loopback_server.hpp"
#include "signal/testing/test_pki.hpp"

namespace molvex_signal::testing {

class ScriptedHttpServer {
 public:
  // respond(request_text) → the raw response bytes (status line, headers, body).
  using Respond = std::function<std::string(const std::string& request)>;
  ScriptedHttpServer(Respond respond, std::optional<TestLeaf> tls = std::nullopt,
                     const std::string& address = "127.0.0.1");

  std::uint16_t port() const { return server_->port(); }
  std::vector<std::string> requests() const;
  // Per TLS handshake: the server name the client sent ("" for none) and the ALPN protocol agreed.
  struct TlsSeen {
    std::string server_name;
    std::string alpn;
  };
  std::vector<TlsSeen> tls_seen() const;

 private:
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
  Respond respond_;
  std::optional<boost::asio::ssl::context> tls_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<TlsSeen> tls_seen_;
  std::unique_ptr<LoopbackServer> server_;  // last: its thread stops before the rest goes
};

// "GET /path ..." → "/path".
std::string request_path(const std::string& request);

}  // namespace molvex_signal::testing
