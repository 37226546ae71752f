// The local signalling server turned hostile for signal_flood.sh: it serves like
// molvex-signal-server, and once a host reports a session active it sends that session's viewer
// FLOOD_RATE signals a second (default 200) of FLOOD_BYTES bytes each (default 130 000) and of the
// kind FLOOD_KIND (default "x-flood"), stamped as coming from the host, until it is stopped. Every
// second it prints how many it sent. With FLOOD_AFTER_FILE it waits, after that, until the file
// exists. The flood bypasses the relay budget: it is the server itself.
//   molvex_flood_server --listen HOST:PORT
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/base/json_read.hpp"
#include "core/base/log.hpp"
#include "signal/proxy.hpp"
#include "tools/signal_server/signal_server.hpp"

namespace {

using molvex_tools::Json;

std::size_t env_number(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

// Who the flood goes to: the viewer of the session the host made active.
struct Target {
  std::mutex mutex;
  std::condition_variable cv;
  std::string viewer, host, conn_id;
  bool active = false;
};

void watch(Target& target, const std::string& device_id, const std::string& text) {
  auto message = molvex_core::json_read(text);
  if (!message || !message->is_object()) return;
  const std::string type = message->value("type", "");
  std::lock_guard lock(target.mutex);
  if (type == "connect" && !target.active) {
    target.viewer = device_id;
    target.host = message->value("targetId", "");
    target.conn_id = message->value("connId", "");
  } else if (type == "session-active" && device_id == target.host && message->value("connId", "") == target.conn_id) {
    target.active = true;
    target.cv.notify_all();
  }
}

void flood(molvex_tools::SignalServer& server, Target& target, const std::atomic<bool>& stop) {
  std::string viewer, host, conn_id;
  {
    std::unique_lock lock(target.mutex);
    while (!target.active && !stop) target.cv.wait_for(lock, std::chrono::milliseconds(200));
    viewer = target.viewer, host = target.host, conn_id = target.conn_id;
  }
  if (const char* file = std::getenv("FLOOD_AFTER_FILE"); file && *file) {
    while (!stop && !std::filesystem::exists(file)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::size_t rate = std::max<std::size_t>(1, env_number("FLOOD_RATE", 200));
  const std::size_t bytes = env_number("FLOOD_BYTES", 130000);
  const char* kind = std::getenv("FLOOD_KIND");
  Json data{{"kind", kind && *kind ? kind : "x-flood"}, {"pad", std::string(bytes, 'x')}};
  const std::string frame =
      Json{{"type", "signal"}, {"connId", conn_id}, {"from", host}, {"data", std::move(data)}}.dump();
  std::printf("flood: %zu signals/s of %zu bytes to %s (session %s)\n", rate, frame.size(), viewer.c_str(),
              conn_id.c_str());
  std::fflush(stdout);
  const auto step = std::chrono::nanoseconds(1'000'000'000 / rate);
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  auto report = start + std::chrono::seconds(1);
  std::size_t sent = 0, refused = 0;
  while (!stop) {
    if (server.inject(viewer, molvex_tools::Frame{false, frame})) ++sent;
    else ++refused;
    next += step;
    std::this_thread::sleep_until(next);
    if (std::chrono::steady_clock::now() >= report) {
      const auto s = std::chrono::duration_cast<std::chrono::seconds>(report - start).count();
      std::printf("flood: %lld s, %zu sent (%.0f MB), %zu refused (viewer offline)\n", static_cast<long long>(s), sent,
                  static_cast<double>(sent * frame.size()) / 1e6, refused);
      std::fflush(stdout);
      report += std::chrono::seconds(1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  molvex_core::log::LoggerConfig log_config;
  log_config.to_stderr = true;
  molvex_core::log::install(std::move(log_config));
  if (argc != 3 || std::string(argv[1]) != "--listen") {
    std::fprintf(stderr, "usage: molvex_flood_server --listen HOST:PORT\n");
    return 2;
  }
  auto parsed = molvex_signal::parse_host_port(argv[2], 0);
  if (!parsed || parsed->first.empty()) return 2;
  molvex_tools::ServerOptions options;
  options.listen_host = parsed->first;
  options.listen_port = parsed->second;
  // The flood must reach the viewer whatever it does with it, not close its connection.
  options.max_queued_bytes = std::size_t{1} << 31;
  Target target;
  options.on_text = [&target](const std::string& device_id, const std::string& text) { watch(target, device_id, text); };
  auto server = molvex_tools::SignalServer::start(std::move(options));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread flooder([&] { flood(*server.value(), target, stop); });
  boost::asio::io_context waiter;
  boost::asio::signal_set signals(waiter, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code&, int) {});
  waiter.run();
  stop = true;
  flooder.join();
  server.value()->stop();
  return 0;
}
