/*
 * A blocking WebSocket test client, plain or TLS, that connects and upgrades on the calling thread
 * and then hands its io_context to a background thread. connect() runs the context on the caller
 * for at most options.limit to finish the handshake, then restarts it and starts read_loop on the
 * new thread. Received frames go into a mutex-guarded queue that next_frame, next and wait_closed
 * wait on through the condition variable. Sends are posted to the I/O thread, which appends them
 * to outgoing and starts write_loop only when none is running; destruction shuts the socket there
 * and joins the thread.
 */
#include "tools/signal_server/testing/ws_test_client.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "signal/tls_context.hpp"

namespace molvex_tools::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// The two stream types behind one small interface, so the queueing below is written once.
struct Transport {
  virtual ~Transport() = default;
  virtual asio::awaitable<beast::error_code> handshake(const std::string& host, const std::string& target) = 0;
  // `text` is set to whether the frame just read was a text frame; read_loop stores its negation
  // as Frame::binary.
  virtual asio::awaitable<beast::error_code> read(beast::flat_buffer& buffer, bool& text) = 0;
  virtual asio::awaitable<beast::error_code> write(const Frame& frame) = 0;
  virtual void shut() = 0;
};

template <class Ws>
struct TransportOf : Transport {
  template <class... A>
  explicit TransportOf(A&&... args) : ws(std::forward<A>(args)...) {}
  asio::awaitable<beast::error_code> handshake(const std::string& host, const std::string& target) override {
    // Messages above 4 MiB fail the read, which read_loop treats as the connection ending.
    ws.read_message_max(4 << 20);
    auto [ec] = co_await ws.async_handshake(host, target, kTuple);
    co_return ec;
  }
  asio::awaitable<beast::error_code> read(beast::flat_buffer& buffer, bool& text) override {
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    text = ws.got_text();
    co_return ec;
  }
  asio::awaitable<beast::error_code> write(const Frame& frame) override {
    // The binary flag belongs to the stream, so it is set before every write to give each frame
    // its own opcode.
    ws.binary(frame.binary);
    auto [ec, n] = co_await ws.async_write(asio::buffer(frame.bytes), kTuple);
    co_return ec;
  }
  // Closes the TCP socket with no WebSocket close handshake; a pending read then fails and
  // read_loop marks the client ended.
  void shut() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  }
  Ws ws;
};

}  // namespace

struct WsTestClient::Impl {
  asio::io_context ioc{1};
  std::shared_ptr<ssl::context> tls;
  std::unique_ptr<Transport> transport;
  // `writing` keeps a second write_loop from starting while one is suspended in a write, so frames
  // never interleave on the stream.
  std::deque<Frame> outgoing;  // I/O thread only
  bool writing = false;
  // Guards `incoming` and `ended`, which the I/O thread fills and the test's thread drains.
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<Frame> incoming;
  bool ended = false;
  std::thread thread;

  asio::awaitable<void> read_loop() {
    beast::flat_buffer buffer;
    while (true) {
      buffer.clear();
      bool text = true;
      auto ec = co_await transport->read(buffer, text);
      // The lock is taken only after the read completes, so waiting for data never blocks
      // next_frame.
      std::lock_guard lock(mutex);
      if (ec) {
        // Frames already queued stay available; next_frame hands them out before reporting the
        // end.
        ended = true;
        arrived.notify_all();
        co_return;
      }
      incoming.push_back(Frame{!text, beast::buffers_to_string(buffer.data())});
      arrived.notify_all();
    }
  }

  asio::awaitable<void> write_loop() {
    writing = true;
    while (!outgoing.empty()) {
      Frame frame = std::move(outgoing.front());
      outgoing.pop_front();
      // On a write error the loop stops with the remaining frames still in outgoing; the next
      // send_frame starts a new loop that tries them.
      if (co_await transport->write(frame)) break;
    }
    writing = false;
  }
};

WsTestClient::WsTestClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsTestClient::~WsTestClient() {
  Impl* raw = impl_.get();
  // Shutting and stopping happen on the I/O thread, the only one that touches the transport; join
  // waits for it to finish.
  asio::post(raw->ioc, [raw] {
    raw->transport->shut();
    raw->ioc.stop();
  });
  raw->thread.join();
}

molvex_signal::Expected<std::unique_ptr<WsTestClient>, std::string> WsTestClient::connect(Options options) {
  auto impl = std::make_unique<Impl>();
  Impl* raw = impl.get();
  tcp::socket socket(impl->ioc);
  beast::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address(options.host), options.port), ec);
  if (ec) return molvex_signal::unexpected("connect: " + ec.message());
  if (options.tls) {
    auto context = molvex_signal::make_client_tls_context();
    if (!context) return molvex_signal::unexpected(context.error());
    impl->tls = context.value();
    auto t = std::make_unique<TransportOf<websocket::stream<ssl::stream<tcp::socket>>>>(std::move(socket), *impl->tls);
    auto name = molvex_signal::tls_server_name(options.host);
    if (!name) return molvex_signal::unexpected(std::string("bad TLS name"));
    // A returned value is a failure message; it is checked before the TLS handshake that follows.
    if (auto failed = molvex_signal::bind_tls_peer(t->ws.next_layer().native_handle(), *name))
      return molvex_signal::unexpected(*failed);
    t->ws.next_layer().handshake(ssl::stream_base::client, ec);
    if (ec) return molvex_signal::unexpected("TLS: " + ec.message());
    impl->transport = std::move(t);
  } else {
    impl->transport = std::make_unique<TransportOf<websocket::stream<tcp::socket>>>(std::move(socket));
  }
  std::string host = options.host + ":" + std::to_string(options.port);
  auto done = asio::co_spawn(impl->ioc, impl->transport->handshake(host, options.target), asio::use_future);
  // run_for returns early once the handshake coroutine finishes and no work remains; if the server
  // never answers, e.g. limit 2 s, the future is still unready afterwards and connect fails with
  // "no answer".
  impl->ioc.run_for(options.limit);
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    return molvex_signal::unexpected(std::string("handshake: no answer"));
  if (auto handshake_error = done.get()) return molvex_signal::unexpected("handshake: " + handshake_error.message());
  // run_for leaves the context stopped after running out of work, so without restart the thread's
  // run() would return at once.
  impl->ioc.restart();
  asio::co_spawn(impl->ioc, raw->read_loop(), asio::detached);
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<WsTestClient>(new WsTestClient(std::move(impl)));
}

void WsTestClient::send(const Json& message) { send_frame(Frame{false, message.dump()}); }

void WsTestClient::send_frame(Frame frame) {
  Impl* raw = impl_.get();
  asio::post(raw->ioc, [raw, frame = std::move(frame)]() mutable {
    raw->outgoing.push_back(std::move(frame));
    if (!raw->writing) asio::co_spawn(raw->ioc, raw->write_loop(), asio::detached);
  });
}

std::optional<Frame> WsTestClient::next_frame(std::chrono::milliseconds wait) {
  std::unique_lock lock(impl_->mutex);
  // Wakes on a queued frame, on the end of the connection or when `wait` elapses; only an empty
  // queue yields nullopt.
  impl_->arrived.wait_for(lock, wait, [this] { return !impl_->incoming.empty() || impl_->ended; });
  if (impl_->incoming.empty()) return std::nullopt;
  Frame frame = std::move(impl_->incoming.front());
  impl_->incoming.pop_front();
  return frame;
}

std::optional<Json> WsTestClient::next(std::chrono::milliseconds wait) {
  auto frame = next_frame(wait);
  if (!frame) return std::nullopt;
  // Invalid JSON does not give nullopt: parsing without exceptions returns a discarded value the
  // caller must check with is_discarded().
  return Json::parse(frame->bytes, nullptr, false);
}

bool WsTestClient::wait_closed(std::chrono::milliseconds wait) {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, wait, [this] { return impl_->ended; });
}

std::optional<Registered> connect_and_register(const WsTestClient::Options& options, const std::string& name,
                                               const std::string& id, const std::string& key) {
  auto client = WsTestClient::connect(options);
  if (!client) return std::nullopt;
  Json message{{"type", "register"}, {"name", name}, {"platform", "linux"}, {"version", "0.2.3"}};
  // The device's ID and key are sent only as a pair; with either empty the server is asked for a
  // new device.
  if (!id.empty() && !key.empty()) {
    message["deviceId"] = id;
    message["deviceKey"] = key;
  }
  client.value()->send(message);
  auto reply = client.value()->next();
  // Any reply other than an object of type "registered" fails the whole call; missing ID or key
  // fields become "".
  if (!reply || !reply->is_object() || reply->value("type", "") != "registered") return std::nullopt;
  return Registered{std::move(client.value()), reply->value("deviceId", ""), reply->value("deviceKey", "")};
}

}  // namespace molvex_tools::testing
