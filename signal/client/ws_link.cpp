/*
 * Opens one signalling WebSocket and turns its failures into short texts for the user.
 * `open_ws_link` connects TCP either directly or through a proxy tunnel, wraps the socket in a
 * plain or TLS `WsLinkOf` stream, publishes the link to the `AttemptControl` and then runs the
 * handshake. It checks the `aborted` flag after each awaited step. On success with TLS it returns
 * an aliasing pointer that also owns the TLS context the stream refers to.
 * `connect_failure_cause`, `failure_detail` and `join_causes` build the cause and detail texts
 * kept in `OpenResult`.
 */
#include "signal/client/ws_link.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "core/base/layout_controls.hpp"
#include "core/base/text.hpp"
#include "signal/client/await_tuple.hpp"
#include "signal/tls_context.hpp"
#include "signal/utf8_text.hpp"

namespace molvex_signal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

// Larger than the 131072 bytes the task accepts, so an oversized message is read and then dropped
// rather than breaking the stream; beyond this the connection ends.
constexpr std::size_t kReadMessageMax = 1 << 20;

// One implementation serves both stream types; the TLS-only steps are chosen at compile time from
// the stream's next layer type.
template <class Ws>
class WsLinkOf final : public WsLink {
 public:
  template <class... A>
  explicit WsLinkOf(A&&... args) : ws_(std::forward<A>(args)...) {
    // Set at construction so every read is bounded; a message beyond this ends the read with an
    // error, which `read` reports as `Kind::ended`.
    ws_.read_message_max(kReadMessageMax);
  }

  Ws& ws() { return ws_; }

  asio::awaitable<std::optional<std::string>> handshake(std::string host_header, std::string target) override {
    // Only `TlsWs` has a next layer other than the raw socket, so the TLS handshake runs for wss
    // alone, before the upgrade request.
    if constexpr (!std::is_same_v<typename Ws::next_layer_type, tcp::socket>) {
      auto [ec] = co_await ws_.next_layer().async_handshake(ssl::stream_base::client, kTuple);
      if (ec) {
        std::vector<std::string> causes;
        // The verify result is read after the failure to add the certificate's reason;
        // `join_causes` drops it if the error text already contains it.
        long verify = SSL_get_verify_result(ws_.next_layer().native_handle());
        if (verify != X509_V_OK) causes.emplace_back(X509_verify_cert_error_string(verify));
        co_return join_causes(fmt::format("TLS 握手失败：{}", ec.message()), causes);
      }
    }
    auto [ec] = co_await ws_.async_handshake(host_header, target, kTuple);
    if (ec) co_return fmt::format("WebSocket 握手失败：{}", ec.message());
    co_return std::nullopt;
  }

  asio::awaitable<boost::system::error_code> write_text(std::string text) override {
    // Set before each write so that every frame goes out as a text frame.
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
    co_return ec;
  }

  asio::awaitable<WsItem> read() override {
    // A fresh buffer per read, so no bytes from an earlier message carry over.
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
    WsItem item;
    // Only the server's close frame counts as `closed`; any other error becomes `ended` with the
    // error's message as its text.
    if (ec == websocket::error::closed) {
      item.kind = WsItem::Kind::closed;
    } else if (ec) {
      item.kind = WsItem::Kind::ended;
      item.text = ec.message();
    } else {
      item.kind = WsItem::Kind::message;
      item.text = beast::buffers_to_string(buffer.data());
      if (!ws_.got_text()) item.text = utf8_lossy(item.text);
    }
    co_return item;
  }

  asio::awaitable<void> close() override {
    websocket::close_reason no_code;
    auto [ec] = co_await ws_.async_close(no_code, kTuple);
    (void)ec;
  }

  void shut() override {
    beast::error_code ignored;
    // Closes the TCP socket synchronously, so any pending handshake, read or write completes with
    // an error; `AttemptControl::abort` relies on this.
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  Ws ws_;
};

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;

// The result's `link` stays empty, which is how callers tell a failure.
OpenResult failed(std::string text, std::string cause, std::string peer = {}) {
  OpenResult r;
  r.error = std::move(text);
  r.cause = std::move(cause);
  r.peer = std::move(peer);
  return r;
}

// Counted in UTF-16 units by `clip_utf16`, after layout controls are stripped.
constexpr std::size_t kMaxFailureTextUnits = 200;

// The TLS side of the link: a context that always verifies, the certificate's name and SNI.
// A failure here fails the attempt; there is no unverified fallback.
Expected<std::shared_ptr<WsLink>, std::string> make_tls_link(tcp::socket socket, const ServerUrl& url,
                                                              const TlsContextFn& tls_context,
                                                              std::shared_ptr<ssl::context>& keep) {
  auto context = tls_context ? tls_context() : make_client_tls_context();
  if (!context) return unexpected(join_causes("TLS 设置失败", {context.error()}));
  // Handed out through `keep` because the stream built below refers to this context and must not
  // outlive it.
  keep = context.value();
  auto name = tls_server_name(url.host);
  if (!name) return unexpected(std::string("TLS 设置失败 ← 主机名无效"));
  auto link = std::make_shared<WsLinkOf<TlsWs>>(std::move(socket), *keep);
  if (auto bad = bind_tls_peer(link->ws().next_layer().native_handle(), *name))
    return unexpected(join_causes("TLS 设置失败", {*bad}));
  return std::shared_ptr<WsLink>(link);
}

// Keeps the TLS context alive as long as the link that uses it.
struct TlsKeeper {
  std::shared_ptr<ssl::context> context;
  std::shared_ptr<WsLink> link;
};

}  // namespace

// Connect errors without their own entry give the general "网络连接失败".
std::string connect_failure_cause(const boost::system::error_code& code) {
  namespace e = asio::error;
  if (code == e::connection_refused) return "连接被拒绝（服务器未运行或端口不对）";
  if (code == e::timed_out) return "连接超时";
  if (code == e::host_not_found || code == e::host_not_found_try_again || code == e::no_data ||
      code == e::no_recovery) {
    return "找不到服务器（域名解析失败）";
  }
  if (code == e::network_unreachable || code == e::network_down) return "网络不可达";
  if (code == e::host_unreachable) return "无法到达服务器";
  if (code == e::connection_reset || code == e::connection_aborted) return "连接被重置";
  if (code == e::operation_aborted) return "已取消";
  return "网络连接失败";
}

std::string failure_detail(const OpenResult& result) {
  // Example: cause "连接超时" with error "timed out" gives "连接超时；系统信息：timed out". An empty cause
  // becomes "连接失败". If nothing remains of the text after stripping, only the cause is returned.
  std::string cause = result.cause.empty() ? std::string("连接失败") : result.cause;
  std::string text = molvex_core::clip_utf16(molvex_core::strip_layout_controls(result.error), kMaxFailureTextUnits);
  if (text.empty()) return cause;
  return cause + "；系统信息：" + text;
}

std::string join_causes(std::string text, const std::vector<std::string>& causes) {
  for (const auto& cause : causes) {
    // Example: text "A: x" with causes {"x", "y", ""} gives "A: x ← y". "x" is already contained
    // and "" is skipped.
    if (cause.empty() || text.find(cause) != std::string::npos) continue;
    text += " ← ";
    text += cause;
  }
  return text;
}

asio::awaitable<OpenResult> open_ws_link(OpenRequest request, std::shared_ptr<AttemptControl> control) {
  // A wss host that can be neither a certificate's name nor an address is the address's fault, not
  // the network's: say so before any connection is tried.
  if (request.url.tls && !tls_server_name(request.url.host)) {
    OpenResult bad = failed("TLS 设置失败 ← 主机名无效", "地址中的主机名无效");
    bad.url_error = true;
    co_return bad;
  }
  std::string peer;
  std::optional<tcp::socket> socket;
  if (request.proxy) {
    auto tunnel = co_await proxy_connect_tunnel(*request.proxy, request.url.host, request.url.port, request.limits);
    // Through a tunnel the peer address is the proxy's, so `peer` stays empty.
    if (!tunnel) co_return failed(tunnel.error().text, "经系统代理连接失败");
    socket.emplace(std::move(tunnel.value()));
  } else {
    auto direct = co_await tcp_connect(request.url.host, request.url.port, request.limits);
    if (!direct) co_return failed(direct.error().text, connect_failure_cause(direct.error().code));
    peer = address_text(direct->peer);
    socket.emplace(std::move(direct->socket));
  }
  // An abort during connecting has no link to shut yet, so the flag is checked once the socket
  // exists.
  if (control->aborted) co_return failed("已取消", "已取消", peer);
  boost::system::error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);  // a failure only costs latency

  std::shared_ptr<ssl::context> tls_context;  // declared first: outlives the link's stream
  std::shared_ptr<WsLink> link;
  if (request.url.tls) {
    auto made = make_tls_link(std::move(*socket), request.url, request.tls_context, tls_context);
    if (!made) co_return failed(made.error(), "TLS 设置失败", peer);
    link = made.value();
  } else {
    link = std::make_shared<WsLinkOf<PlainWs>>(std::move(*socket));
  }
  // Published before the handshake so that an abort can shut the socket and end a handshake that
  // hangs.
  control->link = link;
  auto error = co_await link->handshake(request.url.host_header, request.url.target);
  if (error) {
    // The handshake's own text tells which layer refused: a TLS failure is usually the certificate.
    const bool tls = error->starts_with("TLS");
    co_return failed(*error, tls ? "TLS 握手失败（证书无法验证或对方不支持 TLS）" : "WebSocket 握手失败（该地址不是信令服务）", peer);
  }
  // Catches an abort that arrived while the handshake was completing successfully.
  if (control->aborted) co_return failed("已取消", "已取消", peer);
  OpenResult ok;
  if (tls_context) {
    // The stream refers to the context: tie their lifetimes together.
    auto keeper = std::make_shared<TlsKeeper>(TlsKeeper{tls_context, link});
    // The aliasing constructor points at the link but owns the keeper, so the context lives until
    // the last copy of this pointer is dropped.
    ok.link = std::shared_ptr<WsLink>(keeper, keeper->link.get());
  } else {
    ok.link = link;
  }
  ok.peer = peer;
  co_return ok;
}

}  // namespace molvex_signal
