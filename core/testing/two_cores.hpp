#pragma once
// Two running cores, a host (index 0) and a viewer (index 1), each with its own data directory and
// recording sink, joined by a signalling server played by a RelayTransport, on one manual clock.
// settle() lets traffic flow until both cores and the server are quiet, so a scenario can check
// what happened and what did not.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "core/runtime.hpp"
#include "core/testing/manual_time.hpp"
#include "core/testing/recording_sink.hpp"
#include "core/testing/relay_transport.hpp"

namespace molvex_core::testing {

inline constexpr std::size_t kHost = 0;
inline constexpr std::size_t kViewer = 1;

class TwoCores {
 public:
  // Data directories are made below base_dir ("host", "viewer").
  TwoCores(RelayTransport& transport, const std::filesystem::path& base_dir);
  ~TwoCores();

  // Starts both cores (tweak may change either side's options), installs the sinks and brings
  // both links up.
  void start(const std::function<void(std::size_t side, CoreOptions&)>& tweak = {});
  // Lets traffic flow until nothing moves; false when it did not calm down in time.
  bool settle();
  // Waits until the side's pump has delivered everything queued so far.
  bool sync_pump(std::size_t side);
  // Waits until the side's signal loop has handled everything pushed to it so far.
  bool sync_loop(std::size_t side);

  const Core& core(std::size_t side) const { return sides_[side].core; }
  RelayTransport& transport() { return transport_; }
  ManualTime& time() { return *time_; }
  std::string device_id(std::size_t side);
  // The side's sink events without the fixture's own markers.
  std::vector<UiEvent> events(std::size_t side) const;
  // The page messages delivered to a viewer window, in order.
  std::vector<Json> page_messages(std::size_t side, const std::string& label) const;
  // Forgets what the side's sink recorded so far.
  void clear_events(std::size_t side);

 private:
  struct Side {
    std::filesystem::path dir;
    std::unique_ptr<RecordingSink> sink;
    std::size_t skip = 0;  // events recorded before clear_events
    Core core;
  };

  RelayTransport& transport_;
  std::shared_ptr<ManualTime> time_ = std::make_shared<ManualTime>();
  Runtime runtime_{2};
  Side sides_[2];
  int marker_ = 0;
};

}  // namespace molvex_core::testing
