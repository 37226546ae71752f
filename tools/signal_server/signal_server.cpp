#include "tools/signal_server/signal_server.hpp"

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/base/log.hpp"
#include "signal/utf8_text.hpp"

namespace molvex_tools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kLogTarget = "molvex_tools::signal_server";
// Frames above the protocol's 131072 bytes still reach the registry (which answers "error") up to
// this size; beyond it Beast fails the read and the connection ends.
constexpr std::size_t kReadMessageMax = 1 << 20;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Descriptors left free besides the one a new connection takes.
constexpr int kSpareDescriptors = 2;

// Whether `count` more descriptors can be opened now: each is opened (a duplicate of `fd`) and
// closed again.
bool descriptors_free(int fd, int count) {
  std::vector<int> opened;
  for (int i = 0; i < count; ++i) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) break;
    opened.push_back(copy);
  }
  for (int copy : opened) ::close(copy);
  return static_cast<int>(opened.size()) == count;
}

struct Conn {
  explicit Conn(ConnId id_, asio::any_io_executor executor) : id(id_), wake(executor) {}
  ConnId id;
  std::deque<Frame> queue;
  std::size_t queued_bytes = 0;
  asio::steady_timer wake;  // the writer sleeps on it; cancel() wakes it
  bool close_requested = false;
  bool ended = false;
  std::function<void()> shut;  // closes the socket at once
};

}  // namespace

struct SignalServer::Impl {
  asio::io_context ioc{1};
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  std::atomic<Behaviour> behaviour{Behaviour::normal};
  std::unique_ptr<Registry> registry;
  std::map<ConnId, std::shared_ptr<Conn>> conns;
  ConnId next_id = 1;
  std::uint16_t port = 0;
  std::chrono::milliseconds handshake_limit{10000};
  std::chrono::milliseconds register_limit{10000};
  std::size_t max_queued_bytes = 8u << 20;
  std::function<void(const std::string&, const std::string&)> on_text;
  std::thread thread;
  bool stopped = false;

  void enqueue(ConnId id, Frame frame) {
    auto it = conns.find(id);
    if (it == conns.end() || it->second->ended || it->second->close_requested) return;
    Conn& conn = *it->second;
    if (conn.queued_bytes + frame.bytes.size() > max_queued_bytes) {
      // It sends but does not read: its replies would pile up here without end.
      molvex_core::log::warn(kLogTarget, "connection {} reads too slowly; closed", id);
      conn.ended = true;
      conn.queue.clear();
      conn.queued_bytes = 0;
      conn.wake.cancel();
      if (conn.shut) conn.shut();
      return;
    }
    conn.queued_bytes += frame.bytes.size();
    conn.queue.push_back(std::move(frame));
    conn.wake.cancel();
  }

  void request_close(ConnId id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    it->second->close_requested = true;
    it->second->wake.cancel();
  }

  template <class F>
  auto on_io_thread(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(ioc, [&task] { task(); });
    return result.get();
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      // A connection never takes one of the last descriptors: the work that follows needs a few
      // (the sanitizer's type check opens a pipe, and with none left reports a sound object as
      // broken). The connection waits in the backlog meanwhile.
      if (!descriptors_free(acceptor.native_handle(), kSpareDescriptors + 1)) {
        if (!co_await pause_accepting()) co_return;
        continue;
      }
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) {
        // Out of descriptors (EMFILE) and the like: the pending connection stays queued, so an
        // immediate retry fails again and spins. Wait a little for connections to end.
        if (!co_await pause_accepting()) co_return;
        continue;
      }
      asio::co_spawn(ioc, handle(std::move(socket)), asio::detached);
    }
  }

  // False once the listener is closed.
  asio::awaitable<bool> pause_accepting() {
    if (!acceptor.is_open()) co_return false;
    asio::steady_timer pause(ioc, std::chrono::milliseconds(100));
    co_await pause.async_wait(kTuple);
    co_return acceptor.is_open();
  }

  asio::awaitable<void> handle(tcp::socket socket) {
    // Relayed messages are small and often back to back: Nagle would hold the second one until the
    // first is acknowledged. A failure only costs latency.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    beast::tcp_stream stream(std::move(socket));
    if (!tls) {
      co_await serve(std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(stream)));
      co_return;
    }
    auto ws = std::make_shared<websocket::stream<ssl::stream<beast::tcp_stream>>>(std::move(stream), *tls);
    beast::get_lowest_layer(*ws).expires_after(handshake_limit);
    auto [ec] = co_await ws->next_layer().async_handshake(ssl::stream_base::server, kTuple);
    if (ec) co_return;
    co_await serve(ws);
  }

  template <class Ws>
  asio::awaitable<void> serve(std::shared_ptr<Ws> ws) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    beast::get_lowest_layer(*ws).expires_after(handshake_limit);
    auto [read_error, read_bytes] = co_await http::async_read(ws->next_layer(), buffer, request, kTuple);
    if (read_error) co_return;
    if (!websocket::is_upgrade(request) || behaviour.load() == Behaviour::refuse_handshake) {
      http::response<http::string_body> refusal{http::status::forbidden, request.version()};
      refusal.set(http::field::connection, "close");
      refusal.body() = "forbidden\n";
      refusal.prepare_payload();
      co_await http::async_write(ws->next_layer(), refusal, kTuple);
      beast::get_lowest_layer(*ws).close();
      co_return;
    }
    beast::get_lowest_layer(*ws).expires_never();
    ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws->read_message_max(kReadMessageMax);
    auto [accept_error] = co_await ws->async_accept(request, kTuple);
    if (accept_error) co_return;

    auto conn = std::make_shared<Conn>(next_id++, ioc.get_executor());
    conn->wake.expires_at(asio::steady_timer::time_point::max());
    conn->shut = [ws] {
      beast::error_code ignored;
      beast::get_lowest_layer(*ws).socket().close(ignored);
    };
    conns.emplace(conn->id, conn);
    registry->on_open(conn->id);
    asio::co_spawn(ioc, write_loop(ws, conn), asio::detached);
    asio::co_spawn(ioc, register_deadline(conn), asio::detached);

    // The one reader of this connection: cancelling a read mid-frame would break the stream, so
    // writes and closes run in write_loop while this read stays pending.
    while (true) {
      buffer.clear();
      auto [ec, n] = co_await ws->async_read(buffer, kTuple);
      if (ec) break;
      std::string text = beast::buffers_to_string(buffer.data());
      if (!ws->got_text()) text = molvex_signal::utf8_lossy(text);
      if (behaviour.load() == Behaviour::silent) continue;
      registry->on_text(conn->id, text);
      if (on_text) on_text(registry->device_on(conn->id), text);
    }
    conn->ended = true;
    conn->wake.cancel();
    conns.erase(conn->id);
    registry->on_close(conn->id);
  }

  // It holds no connection: one that ended before the deadline is closed and freed at once.
  asio::awaitable<void> register_deadline(std::weak_ptr<Conn> watched) {
    asio::steady_timer deadline(ioc, register_limit);
    co_await deadline.async_wait(kTuple);
    auto conn = watched.lock();
    if (!conn || conn->ended || !registry->device_on(conn->id).empty()) co_return;
    molvex_core::log::debug(kLogTarget, "connection {} did not register in time; closed", conn->id);
    if (conn->shut) conn->shut();
  }

  template <class Ws>
  asio::awaitable<void> write_loop(std::shared_ptr<Ws> ws, std::shared_ptr<Conn> conn) {
    while (!conn->ended) {
      while (!conn->queue.empty() && !conn->ended) {
        Frame frame = std::move(conn->queue.front());
        conn->queue.pop_front();
        conn->queued_bytes -= std::min(conn->queued_bytes, frame.bytes.size());
        ws->binary(frame.binary || behaviour.load() == Behaviour::binary_replies);
        auto [ec, n] = co_await ws->async_write(asio::buffer(frame.bytes), kTuple);
        if (ec) co_return;
      }
      if (conn->ended) co_return;
      if (conn->close_requested) {
        co_await ws->async_close(websocket::close_code::normal, kTuple);
        co_return;
      }
      conn->wake.expires_at(asio::steady_timer::time_point::max());
      co_await conn->wake.async_wait(kTuple);
    }
  }
};

SignalServer::SignalServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SignalServer::~SignalServer() { stop(); }

molvex_signal::Expected<std::unique_ptr<SignalServer>, std::string> SignalServer::start(ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  Impl* raw = impl.get();
  if (options.tls_cert_file || options.tls_key_file) {
    if (!options.tls_cert_file || !options.tls_key_file)
      return molvex_signal::unexpected(std::string("--tls-cert 与 --tls-key 须同时给出"));
    impl->tls.emplace(ssl::context::tls_server);
    beast::error_code ec;
    impl->tls->use_certificate_chain_file(*options.tls_cert_file, ec);
    if (!ec) impl->tls->use_private_key_file(*options.tls_key_file, ssl::context::pem, ec);
    if (ec) return molvex_signal::unexpected("TLS 证书或私钥无法读取：" + ec.message());
  }
  beast::error_code ec;
  auto address = asio::ip::make_address(options.listen_host, ec);
  if (ec) return molvex_signal::unexpected("监听地址无效：" + options.listen_host);
  tcp::endpoint endpoint(address, options.listen_port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return molvex_signal::unexpected("无法监听 " + options.listen_host + "：" + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  impl->handshake_limit = options.handshake_limit;
  impl->register_limit = options.register_limit;
  impl->max_queued_bytes = options.max_queued_bytes;
  impl->on_text = std::move(options.on_text);
  impl->registry = std::make_unique<Registry>(
      std::move(options.registry),
      Outbox{[raw](ConnId id, std::string text) { raw->enqueue(id, Frame{false, std::move(text)}); },
             [raw](ConnId id) { raw->request_close(id); }});
  asio::co_spawn(impl->ioc, impl->accept_loop(), asio::detached);
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  molvex_core::log::info(kLogTarget, "[server] 监听 {}:{}{}", options.listen_host, impl->port,
                         impl->tls ? "（TLS）" : "");
  return std::unique_ptr<SignalServer>(new SignalServer(std::move(impl)));
}

std::uint16_t SignalServer::port() const { return impl_->port; }
bool SignalServer::tls() const { return impl_->tls.has_value(); }
void SignalServer::set_behaviour(Behaviour behaviour) { impl_->behaviour.store(behaviour); }

bool SignalServer::inject(const std::string& device_id, Frame frame) {
  if (impl_->stopped) return false;
  return impl_->on_io_thread([this, &device_id, &frame] {
    ConnId id = impl_->registry->connection_of(device_id);
    if (id == 0) return false;
    impl_->enqueue(id, std::move(frame));
    return true;
  });
}

std::size_t SignalServer::connection_count() {
  if (impl_->stopped) return 0;
  return impl_->on_io_thread([this] { return impl_->conns.size(); });
}

void SignalServer::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  Impl* raw = impl_.get();
  asio::post(raw->ioc, [raw] {
    beast::error_code ignored;
    raw->acceptor.close(ignored);
    for (auto& [id, conn] : raw->conns) conn->shut();
  });
  // Pending completions of the closed sockets need not run: the frames are destroyed with ioc.
  asio::post(raw->ioc, [raw] { raw->ioc.stop(); });
  if (raw->thread.joinable()) raw->thread.join();
}

}  // namespace molvex_tools
