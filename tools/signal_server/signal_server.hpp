#pragma once
// A small signalling server over Beast WebSocket (plain or TLS) around the Registry, on its own I/O
// thread. Tests start it in-process on 127.0.0.1 port 0 and script misbehaviour through it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "signal/expected.hpp"
#include "tools/signal_server/registry.hpp"

namespace molvex_tools {

struct ServerOptions {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 0;  // 0: any free port
  std::optional<std::string> tls_cert_file;  // PEM chain; with tls_key_file, the server speaks wss
  std::optional<std::string> tls_key_file;
  std::chrono::milliseconds handshake_limit{10000};  // TLS and HTTP upgrade, per connection
  // An upgraded WebSocket that has not registered by then is closed.
  std::chrono::milliseconds register_limit{10000};
  // A connection whose unsent replies pass this many bytes (a client that sends but never reads)
  // is closed.
  std::size_t max_queued_bytes = 8u << 20;
  RegistryConfig registry;
  // Told every text a device sent, after the server handled it, with the sender's device ID ("" when
  // it has not registered). Runs on the server's I/O thread; for tests that check what arrived.
  std::function<void(const std::string& device_id, const std::string& text)> on_text;
};

// Scripted faults for client tests.
enum class Behaviour {
  normal,
  silent,            // accept the WebSocket, read everything, answer nothing
  refuse_handshake,  // answer the upgrade request with 403
  binary_replies,    // send every message as a binary frame
};

struct Frame {
  bool binary = false;
  std::string bytes;
};

class SignalServer {
 public:
  static molvex_signal::Expected<std::unique_ptr<SignalServer>, std::string> start(ServerOptions options);
  ~SignalServer();
  SignalServer(const SignalServer&) = delete;
  SignalServer& operator=(const SignalServer&) = delete;

  std::uint16_t port() const;
  bool tls() const;
  void set_behaviour(Behaviour behaviour);
  // Sends a raw frame (oversized, invalid, anything) to the device's current connection; false when
  // the device is not online. Blocks until the frame is queued.
  bool inject(const std::string& device_id, Frame frame);
  // Number of open WebSocket connections (blocks briefly on the I/O thread).
  std::size_t connection_count();
  // Closes the listener and every connection and joins the I/O thread. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit SignalServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace molvex_tools
