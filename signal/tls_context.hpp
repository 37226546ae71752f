#pragma once
// The one TLS client set-up of the signalling connection and the HTTP client. It always verifies the
// server's chain against the system store and its name; there is no unverified fallback.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "signal/expected.hpp"

namespace molvex_signal {

// Peer verification on, system store through OpenSSL's default paths (SSL_CERT_FILE and SSL_CERT_DIR
// are honoured, which is how tests trust their own CA), no client certificate, ALPN "http/1.1".
// The error is the TLS library's text.
Expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_client_tls_context();

// The name the certificate must carry: a DNS name with one trailing "." removed, or an IP address
// literal. Nothing when the host is neither.
std::optional<std::string> tls_server_name(std::string_view host);

// Per connection: SNI for names (never for addresses) and the name or address checked during the
// handshake. Returns the TLS library's error text on failure.
std::optional<std::string> bind_tls_peer(SSL* ssl, std::string_view server_name);

}  // namespace molvex_signal
