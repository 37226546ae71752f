#pragma once
// The signalling server's protocol, free of sockets: devices and their keys, the connection each
// device is on, and the sessions (connId) routed between two devices. Single-threaded: the server
// calls it from its one I/O thread.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace molvex_tools {

using ConnId = std::uint64_t;
using Json = nlohmann::ordered_json;

struct RegistryConfig {
  Json ice_servers = Json::array();  // sent in "registered" and "ice-servers"
  std::uint64_t ice_ttl_s = 3600;
  std::size_t max_message_bytes = 131072;  // larger texts are answered with an "error"
  std::size_t max_sessions_per_device = 32;
  // Records of devices gone offline are kept for this many, the longest offline dropped first (a
  // dropped device that comes back is taken back with its key like after a restart).
  std::size_t max_offline_devices = 1000;
  // What one connection may relay in "signal" messages: a burst, refilled at a steady rate. A
  // session's honest signalling (an offer, some dozens of candidates) is a small part of the burst;
  // beyond it the server drops the signals instead of passing a flood on to the peer.
  std::size_t relay_burst_bytes = 2u << 20;
  std::size_t relay_bytes_per_s = 512u << 10;
  std::size_t relay_burst_messages = 1000;
  std::size_t relay_messages_per_s = 200;
  std::function<std::uint64_t()> now_ms;  // a monotonic clock in ms; the steady clock when empty
};

// What the registry asks of the transport.
struct Outbox {
  std::function<void(ConnId, std::string text)> send;
  std::function<void(ConnId)> close;  // after what was queued for it has been sent
};

class Registry {
 public:
  Registry(RegistryConfig config, Outbox outbox);

  void on_open(ConnId conn);
  void on_text(ConnId conn, std::string_view text);
  void on_close(ConnId conn);

  // The connection a device is on (0 when offline); used to aim scripted frames in tests.
  ConnId connection_of(const std::string& device_id) const;
  // The device registered on a connection ("" until it registers).
  std::string device_on(ConnId conn) const;
  std::size_t session_count() const { return routes_.size(); }
  std::size_t device_count() const { return devices_.size(); }

 private:
  struct Device {
    std::string key;
    std::string name;
    std::string platform;
    ConnId conn = 0;
    std::uint64_t offline_mark = 0;  // which entry of offline_order_ is this device's current one
  };
  struct Route {
    std::string viewer;
    std::string host;
    bool active = false;
  };
  // What is left of a connection's relay budget at `at_ms`.
  struct RelayBudget {
    double bytes = 0;
    double messages = 0;
    std::uint64_t at_ms = 0;
    bool logged = false;
  };

  void send(ConnId conn, const Json& message);
  void send_error(ConnId conn, std::string_view text);
  void handle_register(ConnId conn, const Json& message);
  void handle_presence(ConnId conn, const Json& message);
  void handle_connect(ConnId conn, const std::string& self, const Json& message);
  void handle_signal(ConnId conn, const std::string& self, const Json& message, std::size_t bytes);
  // Takes one message of `bytes` from the connection's relay budget; false when it is spent.
  bool take_relay_budget(ConnId conn, std::size_t bytes);
  void handle_bye(const std::string& self, const Json& message);
  void handle_session_active(const std::string& self, const Json& message);
  // Ends every session of a device that went away, telling the other side "peer-offline".
  void drop_routes_of(const std::string& device_id);
  std::string new_device_id() const;
  void went_offline(const std::string& device_id);
  Json ice_message(std::string_view type) const;

  RegistryConfig config_;
  Outbox outbox_;
  std::map<std::string, Device> devices_;
  std::map<ConnId, std::string> conns_;  // open connection → device ID ("" until registered)
  std::map<std::string, Route> routes_;  // connId → the two devices
  std::map<ConnId, RelayBudget> relay_budgets_;  // open connections that have relayed
  std::deque<std::pair<std::string, std::uint64_t>> offline_order_;  // (device, mark), oldest first
  std::uint64_t next_offline_mark_ = 1;
};

}  // namespace molvex_tools
