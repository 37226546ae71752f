/*
 * Sets up TLS for clients. make_client_tls_context builds one shared verifying context,
 * tls_server_name turns a host into the name a certificate must carry, and bind_tls_peer applies
 * that name to each connection before its handshake.
 */
#include "signal/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace molvex_signal {

namespace ssl = boost::asio::ssl;

namespace {

// Takes the oldest queued OpenSSL error and then empties the queue, so a leftover error cannot
// surface in a later call; with an empty queue the fallback text is returned.
std::string openssl_error_text(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Accepts letters, digits, underscore and hyphen. Labels are 1 to 63 bytes and neither start nor
// end with a hyphen, and the whole name is at most 253 bytes after one trailing dot is dropped.
// For example, "a.b." passes, while "a..b", "-a" and "a-.b" fail.
bool is_dns_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  char prev = '.';
  for (char c : name) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c == '.') {
      if (label == 0 || prev == '-') return false;
      label = 0;
    } else if (alnum || c == '_' || (c == '-' && label > 0)) {
      if (++label > 63) return false;
    } else {
      return false;
    }
    prev = c;
  }
  return label > 0 && prev != '-';
}

}  // namespace

Expected<std::shared_ptr<ssl::context>, std::string> make_client_tls_context() {
  boost::system::error_code ec;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  context->set_default_verify_paths(ec);
  if (ec) return unexpected(ec.message());
  context->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return unexpected(ec.message());
  // ALPN wire format is a length byte followed by the protocol bytes, here a single 8-byte entry.
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (SSL_CTX_set_alpn_protos(native, kAlpn, sizeof kAlpn) != 0)  // 0 is success here
    return unexpected(openssl_error_text("ALPN 设置失败"));
  return context;
}

std::optional<std::string> tls_server_name(std::string_view host) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  // IP literals come back in canonical text, for example "::0001" becomes "::1".
  if (!ec) return address.to_string();
  if (!is_dns_name(host)) return std::nullopt;
  if (host.ends_with('.')) host.remove_suffix(1);
  return std::string(host);
}

std::optional<std::string> bind_tls_peer(SSL* ssl, std::string_view server_name) {
  std::string name(server_name);
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  // Addresses get only an IP check and no SNI; names get SNI plus a host-name check.
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1)
      return openssl_error_text("证书地址校验设置失败");
    return std::nullopt;
  }
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return openssl_error_text("SNI 设置失败");
  // A wildcard may only stand for a whole leftmost label, so "*.example.com" matches but
  // "w*.example.com" does not.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, name.c_str()) != 1) return openssl_error_text("证书主机名校验设置失败");
  return std::nullopt;
}

}  // namespace molvex_signal
