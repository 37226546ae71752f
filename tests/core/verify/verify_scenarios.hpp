#pragma once
// Two cores verifying each other through a signalling server. The scenarios are written against
// RelayTransport, so the same table runs over the loopback relay here and over a real server
// elsewhere: instantiate VerifyScenario with a factory for the transport.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core.hpp"
#include "core/testing/relay_transport.hpp"
#include "core/testing/two_cores.hpp"
#include "tests/core/temp_dir.hpp"

namespace molvex_core::testing {

struct TransportFactory {
  std::string name;
  std::function<std::unique_ptr<RelayTransport>()> make;
};
inline void PrintTo(const TransportFactory& factory, std::ostream* out) { *out << factory.name; }

inline constexpr const char* kTempCode = "ABCD2345";
inline constexpr const char* kFixedPassword = "open sesame";

class VerifyScenario : public ::testing::TestWithParam<TransportFactory> {
 public:
  static std::string name_of(const ::testing::TestParamInfo<TransportFactory>& info) { return info.param.name; }

 protected:
  void SetUp() override;
  void TearDown() override;
  // Both cores and the server anew, on empty data directories (for loops over cases).
  void fresh();

  // Starts both cores; the host allows remote control with kTempCode in the given mode.
  void start(const std::string& verify_mode = "temp", bool require_confirm = false);
  // The viewer's connect command to the host; the page subscribes at once. Returns the label.
  std::string connect();
  void submit(const std::string& label, const std::string& code, bool remember = false);
  // connect + the right code: both sides Active.
  std::string establish();

  // Under the side's lock.
  void with_state(std::size_t side, const std::function<void(CoreState&)>& body);
  std::string host_conn_id();                     // the only incoming session's ID ("" when none)
  std::size_t incoming_count();
  std::string host_code();  // the host's temporary code now (renewed after every session)
  OutgoingState viewer_state(const std::string& label);
  std::string viewer_conn_id(const std::string& label);

  std::vector<Json> page(const std::string& label) { return cores->page_messages(kViewer, label); }
  std::vector<Json> page_kinds(const std::string& label, const std::string& kind);
  // What the host's sink saw of one event type.
  template <class T>
  std::vector<T> host_events() {
    std::vector<T> out;
    for (auto& e : cores->events(kHost)) {
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }
  template <class T>
  std::vector<T> viewer_events() {
    std::vector<T> out;
    for (auto& e : cores->events(kViewer)) {
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }
  // Messages the server received from the side since `from` (an index into received()).
  std::vector<Json> server_got(std::size_t side, std::size_t from = 0);
  std::vector<Json> signals_of(std::size_t side, const std::string& kind, std::size_t from = 0);

  // Set before start(): the host's secret store (a fresh in-memory vault when empty), and more keys
  // for its config.json (a fixed password given there is kept as it is).
  std::function<std::shared_ptr<SecretStore>()> host_secret_store;
  Json host_config = Json::object();

  TempDir dir;
  std::unique_ptr<RelayTransport> transport;
  std::unique_ptr<TwoCores> cores;
};

// An SDP with one DTLS fingerprint (the byte varies it).
std::string test_sdp(int byte = 0xAB);

}  // namespace molvex_core::testing
