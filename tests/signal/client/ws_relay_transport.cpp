/*
 * Runs the local signalling server on a loopback port and, for each core index, the real
 * signalling connection task aimed at it, recording every non-ping JSON object the server receives
 * under the sending device's ID. client() returns a starter that points the task's server URL at
 * the local server, keeps the core's shared state and command queue per index, and runs the task
 * on this object's own runtime behind the client's tap. bring_online and take_offline push
 * commands and poll the shared connected flag; server_push and received find a client by the
 * device ID its tap holds.
 */
#include "tests/signal/client/ws_relay_transport.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "signal/client/signal_client.hpp"

namespace molvex_signal::testing {

using namespace std::chrono_literals;
using molvex_core::Json;

namespace {

// Polls every 5 ms until the predicate holds or the limit passes, then checks once more so a late
// success still counts.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

}  // namespace

WsRelayTransport::WsRelayTransport() {
  molvex_tools::ServerOptions options;
  // Any text that is not a JSON object, and every ping, is dropped; everything else is filed under
  // the sender's device ID and counted in handled_ for pump().
  options.on_text = [this](const std::string& device_id, const std::string& text) {
    Json message = Json::parse(text, nullptr, false);
    if (!message.is_object() || message.value("type", "") == "ping") return;
    std::lock_guard lock(mutex_);
    by_device_[device_id].push_back(std::move(message));
    ++handled_;
  };
  auto started = molvex_tools::SignalServer::start(std::move(options));
  // On a failed start the test is marked failed and server_ stays null, which the methods below
  // check.
  if (!started) {
    ADD_FAILURE() << started.error();
    return;
  }
  server_ = std::move(started.value());
}

WsRelayTransport::~WsRelayTransport() {
  // The cores are gone and their command channels closed: let the tasks end, then stop.
  for (auto& [index, c] : clients_) {
    // The map's copy being the last reference means the task has released its own and ended;
    // waiting is capped at 2 s per client.
    if (c.shared) wait_until([&] { return c.shared.use_count() == 1; }, 2000ms);
  }
  // The runtime goes first so no task still runs while the server stops.
  runtime_.reset();
  if (server_) server_->stop();
}

WsRelayTransport::Client& WsRelayTransport::at(std::size_t index) {
  std::lock_guard lock(mutex_);
  // operator[] creates a default Client with a fresh tap on first use of an index.
  return clients_[index];
}

molvex_core::SignalTaskStarter WsRelayTransport::client(std::size_t index) {
  Client& c = at(index);
  // Port 0 stands in only when the server failed to start.
  const std::string url = "ws://127.0.0.1:" + std::to_string(server_ ? server_->port() : 0) + "/";
  auto inner = signal_task_starter();
  // Records the core's shared state and command queue for this index, then runs the real task on
  // runtime_ rather than the executor it was handed.
  auto keep = [this, index, inner](const boost::asio::any_io_executor&,
                                   std::shared_ptr<molvex_core::SignalShared> shared,
                                   std::shared_ptr<molvex_core::MpscQueue<molvex_core::SignalCommand>> commands) {
    {
      std::lock_guard lock(mutex_);
      clients_[index].shared = shared;
      clients_[index].commands = commands;
    }
    inner(runtime_->executor(), std::move(shared), std::move(commands));
  };
  // The core's own server setting would name the public server: this client goes to ours.
  auto to_local = [keep, url](const boost::asio::any_io_executor& executor,
                              std::shared_ptr<molvex_core::SignalShared> shared,
                              std::shared_ptr<molvex_core::MpscQueue<molvex_core::SignalCommand>> commands) {
    // Overrides the URL source before the task starts, so every connection goes to the loopback
    // server.
    shared->server_url = [url] { return url; };
    keep(executor, std::move(shared), std::move(commands));
  };
  // The tap runs on the core's runtime (the core closes its queue); the task on ours.
  return tapped(to_local, c.tap);
}

void WsRelayTransport::bring_online(std::size_t index) {
  Client& c = at(index);
  // A connect is pushed only after take_offline.
  if (c.offline && c.commands) c.commands->push(molvex_core::SignalCommand::connect);
  c.offline = false;
  // The core asks for the connection itself once its sink is in.
  EXPECT_TRUE(wait_until([&] { return c.shared && c.shared->connected.load() && !c.tap->id().empty(); }))
      << "client " << index << " did not register";
}

void WsRelayTransport::take_offline(std::size_t index, std::optional<std::string>) {
  Client& c = at(index);
  if (!c.commands) return;
  c.commands->push(molvex_core::SignalCommand::disconnect);
  c.offline = true;
  // Waits until the task reports itself disconnected.
  EXPECT_TRUE(wait_until([&] { return !c.shared->connected.load(); }));
}

void WsRelayTransport::server_push(std::size_t index, const Json& message) {
  const std::string id = at(index).tap->id();
  std::string text = message.dump();
  // Fails the test if the server is missing or the device ID has no open connection.
  EXPECT_TRUE(server_ && server_->inject(id, molvex_tools::Frame{false, std::move(text)}))
      << "client " << index << " is not online";
}

void WsRelayTransport::server_push_text(std::size_t index, std::string text) {
  const std::string id = at(index).tap->id();
  EXPECT_TRUE(server_ && server_->inject(id, molvex_tools::Frame{false, std::move(text)}))
      << "client " << index << " is not online";
}

std::vector<Json> WsRelayTransport::received(std::size_t index) {
  const std::string id = at(index).tap->id();
  std::lock_guard lock(mutex_);
  // Registration comes before the ID is known to the test: it is filed under the ID it produced.
  auto it = by_device_.find(id);
  return it == by_device_.end() ? std::vector<Json>{} : it->second;
}

std::size_t WsRelayTransport::pump() {
  std::this_thread::sleep_for(30ms);
  std::lock_guard lock(mutex_);
  // Counts the messages the server handled since the previous call; the 30 ms sleep gives frames
  // in flight time to arrive.
  std::size_t moved = handled_ - reported_;
  reported_ = handled_;
  return moved;
}

}  // namespace molvex_signal::testing
