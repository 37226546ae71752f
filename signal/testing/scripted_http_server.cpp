/*
 * Test HTTP server that answers one request per connection with respond_'s text, in plain TCP or
 * over TLS. Given a TLS leaf, the constructor loads its certificate and key and installs an ALPN
 * callback that accepts only http/1.1. serve performs the handshake, records the server name and
 * ALPN choice, reads one request header, records it, writes the response and closes; requests()
 * and tls_seen() copy those records under the same mutex.
 */
#include "signal/testing/scripted_http_server.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace molvex_signal::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

template <class Stream>
asio::awaitable<std::optional<std::string>> read_request(Stream& stream) {
  std::string data;
  auto [ec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(data, 65536), "\r\n\r\n",
                                                 asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return data.substr(0, n);
}

}  // namespace

// Second word of the request line: "GET /a?b HTTP/1.1" gives "/a?b"; no space at all gives "".
std::string request_path(const std::string& request) {
  auto b = request.find(' ');
  if (b == std::string::npos) return {};
  auto e = request.find(' ', b + 1);
  return request.substr(b + 1, e - b - 1);
}

ScriptedHttpServer::ScriptedHttpServer(Respond respond, std::optional<TestLeaf> tls, const std::string& address)
    : respond_(std::move(respond)) {
  if (tls) {
    tls_.emplace(ssl::context::tls_server);
    tls_->use_certificate_chain_file(tls->cert_file.string());
    tls_->use_private_key_file(tls->key_file.string(), ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(
        tls_->native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in, unsigned in_len, void*) {
          // ALPN's wire format, a length byte followed by the name.
          static const unsigned char kOurs[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
          unsigned char* chosen = nullptr;
          // With no http/1.1 offered the server sends no ALPN answer instead of failing, and
          // tls_seen then records "".
          if (SSL_select_next_proto(&chosen, out_len, kOurs, sizeof kOurs, in, in_len) != OPENSSL_NPN_NEGOTIATED)
            return SSL_TLSEXT_ERR_NOACK;
          *out = chosen;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
  }
  // Created after tls_ is set, so no connection is served before the TLS context is ready.
  server_ = std::make_unique<LoopbackServer>([this](tcp::socket s) { return serve(std::move(s)); }, address);
}

std::vector<ScriptedHttpServer::TlsSeen> ScriptedHttpServer::tls_seen() const {
  std::lock_guard lock(mutex_);
  return tls_seen_;
}

std::vector<std::string> ScriptedHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

asio::awaitable<void> ScriptedHttpServer::serve(tcp::socket socket) {
  // The request is recorded under the lock, but respond_ runs outside it.
  auto answer = [this](const std::string& request) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    return respond_(request);
  };
  if (!tls_) {
    auto request = co_await read_request(socket);
    if (!request) co_return;
    std::string response = answer(*request);
    co_await asio::async_write(socket, asio::buffer(response), asio::as_tuple(asio::use_awaitable));
    co_return;  // closing without a close_notify is how many servers end a TLS response, too
  }
  ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  {
    // No SNI from the client gives a null name, recorded as "".
    const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    const unsigned char* alpn = nullptr;
    unsigned alpn_len = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &alpn, &alpn_len);
    std::lock_guard lock(mutex_);
    tls_seen_.push_back(TlsSeen{name ? name : "", alpn ? std::string(reinterpret_cast<const char*>(alpn), alpn_len) : ""});
  }
  auto request = co_await read_request(stream);
  if (!request) co_return;
  std::string response = answer(*request);
  // The write result is ignored; the stream closes when the coroutine returns.
  co_await asio::async_write(stream, asio::buffer(response), asio::as_tuple(asio::use_awaitable));
}

}  // namespace molvex_signal::testing
