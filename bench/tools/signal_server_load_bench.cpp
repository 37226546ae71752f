// Load on one local signalling server: 1000 devices register over loopback, pair up (500 sessions)
// and relay 10 000 "signal" messages from viewer to host. Every message must arrive, in order per
// session; reported are the relay rate and the process's memory growth (server plus clients).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "tools/signal_server/signal_server.hpp"

namespace molvex_tools {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Devices pair up by index: device 2s is session s's viewer and device 2s+1 its host.
constexpr int kDevices = 1000;
constexpr int kMessagesPerSession = 20;  // 500 sessions × 20 = 10 000
constexpr int kSessions = kDevices / 2;
constexpr int kMessages = kSessions * kMessagesPerSession;

// Returns the number after `field` in /proc/self/status, in kB: for "VmRSS:    51200 kB", stol
// skips the spaces and stops at " kB", giving 51200. It returns -1 if the field is not found.
long rss_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

struct Device {
  std::unique_ptr<websocket::stream<tcp::socket>> ws;
  std::string id;
  int next_expected = 0;
};

// A concurrency hint of 1 matches the single thread that runs the context. The counters are
// atomics because the benchmark thread polls them while the io thread updates them.
struct Load {
  asio::io_context ioc{1};
  std::vector<Device> devices{static_cast<std::size_t>(kDevices)};
  std::atomic<int> registered{0}, incoming{0}, received{0}, out_of_order{0}, failures{0};
};

// The device counts as registered only once a "registered" reply with its deviceId has come back.
// Any throw or failed step reaches spawn's handler as a failure, and `registered` then never
// reaches its target.
asio::awaitable<void> register_device(Load& load, Device& d, tcp::endpoint server) {
  d.ws = std::make_unique<websocket::stream<tcp::socket>>(co_await asio::this_coro::executor);
  co_await d.ws->next_layer().async_connect(server, asio::use_awaitable);
  co_await d.ws->async_handshake("127.0.0.1", "/", asio::use_awaitable);
  std::string reg = R"({"type":"register","name":"load","platform":"linux","version":"bench"})";
  co_await d.ws->async_write(asio::buffer(reg), asio::use_awaitable);
  beast::flat_buffer buffer;
  co_await d.ws->async_read(buffer, asio::use_awaitable);
  auto reply = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
  if (!reply.is_object() || reply.value("type", "") != "registered") throw std::runtime_error("not registered");
  d.id = reply.value("deviceId", "");
  ++load.registered;
}

// Runs until a read throws, which is how it ends once the sockets are closed. That is why it is
// spawned without failure counting.
asio::awaitable<void> read_loop(Load& load, Device& d) {
  beast::flat_buffer buffer;
  while (true) {
    buffer.clear();
    co_await d.ws->async_read(buffer, asio::use_awaitable);
    auto m = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    std::string type = m.is_object() ? m.value("type", "") : "";
    if (type == "incoming") {
      ++load.incoming;
    } else if (type == "signal") {
      const auto& data = m["data"];
      // Only hosts receive "signal", and they should see i = 0, 1, … in order. next_expected
      // advances on every signal, so one gap also flags every signal after it.
      if (!data.is_object() || data.value("i", -1) != d.next_expected) ++load.out_of_order;
      ++d.next_expected;
      ++load.received;
    } else if (type != "pong") {
      ++load.failures;  // an error or a bye: the relay refused something
    }
  }
}

asio::awaitable<void> send_all(Device& d, std::vector<std::string> texts) {
  for (auto& t : texts) co_await d.ws->async_write(asio::buffer(t), asio::use_awaitable);
}

// The completion handler turns an exception out of `work` into a failure, unless count_failure is
// false.
void spawn(Load& load, asio::awaitable<void> work, bool count_failure = true) {
  asio::co_spawn(load.ioc, std::move(work), [&load, count_failure](std::exception_ptr e) {
    if (e && count_failure) ++load.failures;
  });
}

// Polls once a millisecond until `value` reaches `target` or `limit` runs out, and checks once
// more at the deadline.
bool wait_for(const std::atomic<int>& value, int target, std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (value.load() >= target) return true;
    std::this_thread::sleep_for(1ms);
  }
  return value.load() >= target;
}

void BM_RegisterAndRelay(benchmark::State& st) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  // Raises the soft descriptor limit to the hard one. Both ends of 1000 connections come to about
  // 2000 descriptors besides the server's own.
  files.rlim_cur = files.rlim_max;  // both ends of 1000 connections live in this process
  setrlimit(RLIMIT_NOFILE, &files);

  for (auto _ : st) {
    const long rss_before = rss_kib("VmRSS:");
    auto started = SignalServer::start(ServerOptions{});
    if (!started) {
      st.SkipWithError(started.error().c_str());
      return;
    }
    auto server = std::move(started.value());
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), server->port());
    Load load;
    // The work guard keeps run() from returning while the context is idle between phases. It is
    // released only at teardown.
    auto guard = asio::make_work_guard(load.ioc);
    std::thread io([&] { load.ioc.run(); });

    auto t0 = std::chrono::steady_clock::now();
    // Every phase posts its coroutines onto the io thread, so each device's socket is touched only
    // by that thread.
    asio::post(load.ioc, [&] {
      for (auto& d : load.devices) spawn(load, register_device(load, d, endpoint));
    });
    bool ok = wait_for(load.registered, kDevices, 60s);
    auto t1 = std::chrono::steady_clock::now();

    // Read loops start before any connect is sent, so each host is already reading when its
    // "incoming" arrives.
    asio::post(load.ioc, [&] {
      for (auto& d : load.devices) spawn(load, read_loop(load, d), false);
      for (int s = 0; s < kSessions; ++s) {
        Device& viewer = load.devices[2 * s];
        const std::string& host = load.devices[2 * s + 1].id;
        std::string connect = nlohmann::json{{"type", "connect"}, {"targetId", host}, {"connId", "s-" + std::to_string(s)}}.dump();
        std::vector<std::string> texts{std::move(connect)};  // named: no braced temporary into a coroutine
        spawn(load, send_all(viewer, std::move(texts)));
      }
    });
    ok = ok && wait_for(load.incoming, kSessions, 60s);

    // The relay clock starts only after all 500 "incoming" have arrived, so relay_msgs_per_s
    // divides 10 000 by the relay phase alone.
    auto t2 = std::chrono::steady_clock::now();
    asio::post(load.ioc, [&] {
      for (int s = 0; s < kSessions; ++s) {
        std::vector<std::string> texts;
        for (int i = 0; i < kMessagesPerSession; ++i)
          texts.push_back(nlohmann::json{{"type", "signal"}, {"connId", "s-" + std::to_string(s)},
                                         {"data", {{"kind", "candidate"}, {"i", i}, {"candidate", std::string(120, 'c')}}}}
                              .dump());
        // Each viewer's 20 writes run in one coroutine, one after another, which keeps each
        // session's order on the wire.
        spawn(load, send_all(load.devices[2 * s], std::move(texts)));
      }
    });
    ok = ok && wait_for(load.received, kMessages, 60s);
    auto t3 = std::chrono::steady_clock::now();
    // RSS is sampled while server and clients are still alive. Growth therefore includes both
    // sides' connection state.
    const long rss_loaded = rss_kib("VmRSS:");

    // Closing the sockets makes the pending reads fail so the read loops end. The context is then
    // released and stopped, and the server is stopped after the io thread has joined.
    asio::post(load.ioc, [&] {
      for (auto& d : load.devices) {
        beast::error_code ignored;
        if (d.ws) d.ws->next_layer().close(ignored);
      }
    });
    guard.reset();
    load.ioc.stop();
    io.join();
    server->stop();

    auto seconds = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
    st.counters["registered"] = load.registered.load();
    st.counters["relayed"] = load.received.load();
    st.counters["lost"] = kMessages - load.received.load();
    st.counters["out_of_order"] = load.out_of_order.load();
    st.counters["register_per_s"] = kDevices / seconds(t0, t1);
    st.counters["relay_msgs_per_s"] = kMessages / seconds(t2, t3);
    st.counters["rss_growth_MiB"] = (rss_loaded - rss_before) / 1024.0;
    // Counters are set even on failure. A time-out in any phase, any counted failure or any
    // reordering marks the run as failed.
    if (!ok || load.failures.load() != 0 || load.out_of_order.load() != 0)
      st.SkipWithError("messages lost, refused or out of order");
  }
}
BENCHMARK(BM_RegisterAndRelay)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace molvex_tools
