#pragma once
// The signalling client's shared state as the core sees it: created by the core at start, handed
// to the client's connection task, read through SignalLink. The connection task itself lives with
// the signalling client; the core only fixes this surface.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "core/mpsc_queue.hpp"

namespace molvex_core {

using Json = nlohmann::ordered_json;

// One-byte commands into the signalling task.
enum class SignalCommand : std::uint8_t { connect = 0, disconnect = 1, reconnect = 2 };

struct RegisterInfo {
  std::string name, platform, version;
  std::optional<std::string> device_id, device_key;
};

namespace signal_event {
struct Message { Json message; };
struct Status { std::optional<std::string> error; bool connected = false; };
struct Registered { std::string device_id, device_key; };
}  // namespace signal_event
using SignalEvent = std::variant<signal_event::Message, signal_event::Status, signal_event::Registered>;

inline constexpr std::size_t kMaxServerMessageBytes = 65536;

struct SignalShared {
  std::shared_ptr<MpscQueue<SignalEvent>> event_tx;
  std::function<std::string()> server_url;
  std::function<RegisterInfo()> register_info;

  std::mutex last_error_mutex;
  std::optional<std::string> last_error;
  // With a failed attempt: the cause in short and the system's own text, so the user sees why.
  std::optional<std::string> last_error_detail;
  // Wall-clock ms of the next attempt while a backoff wait runs, else 0.
  std::uint64_t retry_at_ms = 0;

  std::mutex ice_mutex;
  Json ice_list = Json::array();

  // Present while a WebSocket is up; the connected loop drains it.
  std::mutex outgoing_mutex;
  std::shared_ptr<MpscQueue<std::string>> outgoing_tx;

  std::atomic<bool> connected{false};
};

// Queues the message as compact JSON on the live connection. False without a connection, when the
// queue is closed, or when the text exceeds 65536 bytes (dropped with a warning).
bool signal_send(SignalShared& shared, const Json& message);

// Stores the flag, the error and the time of the next attempt; emits a Status event only when one
// of them changed. A different error text drops the stored detail, which belongs to the old one.
void signal_set_status(SignalShared& shared, bool connected, std::optional<std::string> error,
                       std::uint64_t retry_at_ms = 0);

// Spawns the signalling client's connection task on the core's runtime; supplied by the shell (the
// client links the core, not the other way round). Called once, during core_start.
using SignalTaskStarter = std::function<void(const boost::asio::any_io_executor& executor,
                                             std::shared_ptr<SignalShared> shared,
                                             std::shared_ptr<MpscQueue<SignalCommand>> commands)>;

}  // namespace molvex_core
