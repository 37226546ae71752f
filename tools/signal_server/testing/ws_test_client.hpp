#pragma once
// A WebSocket client for tests: one reader that queues every frame as it arrives, writes queued in
// order, every wait bounded. Plain or TLS (through the verifying client set-up of molvex_signal).
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "signal/expected.hpp"
#include "tools/signal_server/registry.hpp"
#include "tools/signal_server/signal_server.hpp"

namespace molvex_tools::testing {

using namespace std::chrono_literals;

class WsTestClient {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    bool tls = false;
    std::string target = "/";
    std::chrono::milliseconds limit = 5000ms;
  };
  static molvex_signal::Expected<std::unique_ptr<WsTestClient>, std::string> connect(Options options);
  ~WsTestClient();

  void send(const Json& message);
  void send_frame(Frame frame);
  // The next frame, or nothing when none came within the wait (or the connection ended).
  std::optional<Frame> next_frame(std::chrono::milliseconds wait = 3000ms);
  // The next frame parsed as JSON (null when it was not JSON), or nothing.
  std::optional<Json> next(std::chrono::milliseconds wait = 3000ms);
  // True once the connection has ended (close frame, error or end of stream) within the wait.
  bool wait_closed(std::chrono::milliseconds wait = 3000ms);

  struct Impl;

 private:
  explicit WsTestClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Connects and registers; the "registered" reply, or nothing.
struct Registered {
  std::unique_ptr<WsTestClient> client;
  std::string device_id;
  std::string device_key;
};
std::optional<Registered> connect_and_register(const WsTestClient::Options& options, const std::string& name,
                                               const std::string& id = "", const std::string& key = "");

}  // namespace molvex_tools::testing
