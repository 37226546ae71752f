#pragma once
// One WebSocket to the signalling server, plain or TLS, over a TCP stream connected by us (so the
// proxy tunnel and our address order apply). One reader at a time; writes and closes come from the
// owner while a read is pending, all on one strand.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "signal/expected.hpp"
#include "signal/http_url.hpp"
#include "signal/proxy.hpp"
#include "signal/tcp_connect.hpp"

namespace molvex_signal {

// What the reader yields: a message (binary frames already decoded as UTF-8 with U+FFFD), the
// server's close frame, or an error / end of stream.
struct WsItem {
  enum class Kind { message, closed, ended };
  Kind kind = Kind::ended;
  std::string text;
};

class WsLink {
 public:
  virtual ~WsLink() = default;
  // The client handshake: TLS first when on, then the upgrade request for host_header and target.
  virtual boost::asio::awaitable<std::optional<std::string>> handshake(std::string host_header,
                                                                       std::string target) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> write_text(std::string text) = 0;
  virtual boost::asio::awaitable<WsItem> read() = 0;
  // Sends a Close frame without a code; the result does not matter to the caller.
  virtual boost::asio::awaitable<void> close() = 0;
  // Closes the socket at once: every pending operation ends with an error.
  virtual void shut() = 0;
};

using TlsContextFn = std::function<Expected<std::shared_ptr<boost::asio::ssl::context>, std::string>()>;

// Lets the owner abandon an attempt: emits cancellation and shuts the socket once one exists.
struct AttemptControl {
  bool aborted = false;
  std::weak_ptr<WsLink> link;
  void abort() {
    aborted = true;
    if (auto l = link.lock()) l->shut();
  }
};

struct OpenResult {
  std::shared_ptr<WsLink> link;  // set on success
  std::string error;             // otherwise: the failure text, causes joined with " ← "
  bool url_error = false;        // the address itself was refused
  std::string peer;              // "a.b.c.d:port" once a direct TCP connection was made
  std::string cause;             // otherwise: the failure in a few words, for the user
};

struct OpenRequest {
  ServerUrl url;
  std::optional<ProxyEndpoint> proxy;  // set: through this CONNECT proxy
  ConnectLimits limits;
  TlsContextFn tls_context;  // empty: the verifying client set-up
};

// TCP (direct or tunnelled), no-delay, TLS with SNI and ALPN when wss, then the WebSocket handshake.
boost::asio::awaitable<OpenResult> open_ws_link(OpenRequest request, std::shared_ptr<AttemptControl> control);

// A failed TCP connection in a few words of the user's language ("连接被拒绝", "连接超时", ...).
std::string connect_failure_cause(const boost::system::error_code& code);

// "cause；系统信息：system text" for the user: the text clipped and without control characters.
std::string failure_detail(const OpenResult& result);

// "text ← cause ← cause", each cause added only when not already contained in what came before.
std::string join_causes(std::string text, const std::vector<std::string>& causes);

}  // namespace molvex_signal
