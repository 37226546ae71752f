// Whole signalling messages as a server (or a peer through it) may send them, into the core's signal
// loop: registration answers aside, every kind the loop routes, into a state with sessions in each
// phase on both sides. Frames are separated by NUL bytes, so sequences (a challenge, then a result)
// are reached too. Nothing handled may leave a value nested past the reader's bound in a queue.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/json_read.hpp"
#include "core/config_store.hpp"
#include "core/core_state.hpp"
#include "core/signal_loop.hpp"

namespace {

using namespace molvex_core;

const std::filesystem::path& data_dir() {
  static const std::filesystem::path dir = [] {
    char pattern[] = "/tmp/molvex-fuzz-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    return std::filesystem::path(made ? made : "/tmp");
  }();
  return dir;
}

CoreState fresh_state() {
  CoreState state;
  state.store.data_dir = data_dir();
  state.store.config_path = data_dir() / "config.json";
  state.store.config = config_default();
  Config& c = state.store.config;
  c.device_id = "111111111";
  c.device_key = "00112233445566778899aabbccddeeff";
  c.allow_remote = true;
  c.verify_mode = "both";
  c.temp_code = "ABCD2345";
  c.devices = {Device{.id = "222222222"}, Device{.id = "333333333"}};
  state.platform = kPlatform;
  state.clock = std::make_shared<SystemClock>();
  state.signal_link.send = [](const Json&) { return true; };
  state.signal_link.is_connected = [] { return true; };
  state.signal_link.ice_servers = [] { return Json::array(); };
  state.signal_link.last_error = [] { return std::optional<std::string>(); };

  OutgoingSession connecting = new_outgoing_session("o1", "222222222");
  OutgoingSession active = new_outgoing_session("o2", "222222222");
  active.state = OutgoingState::active;
  active.session_key = SessionKey{};
  state.outgoing = {std::move(connecting), std::move(active)};
  IncomingSession waiting;
  waiting.conn_id = "i1";
  waiting.peer_id = "333333333";
  IncomingSession running;
  running.conn_id = "i2";
  running.peer_id = "333333333";
  running.state = IncomingState::active;
  running.session_key = SessionKey{};
  state.incoming = {std::move(waiting), std::move(running)};
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CoreState state = fresh_state();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (int frames = 0; frames < 16 && !rest.empty(); ++frames) {
    const std::size_t cut = rest.find('\0');
    const std::string_view frame = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    auto message = json_read(frame);
    if (!message) continue;
    signal_handle_message(state, *message);
  }
  for (const auto& s : state.outgoing) {
    for (const Json& m : s.page_queue) {
      if (!json_within_depth(m)) __builtin_trap();
    }
  }
  for (const Json& bye : state.pending_byes) {
    if (!json_within_depth(bye)) __builtin_trap();
  }
  return 0;
}
