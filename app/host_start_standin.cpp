// Built when the host session is not part of the build: the session is accepted and kept, but
// nothing is streamed.
#include "app/host_manager.hpp"
#include "app/windows/overlay_setup.hpp"
#include "core/base/log.hpp"

namespace molvex_app {
namespace {

class StandInInbox final : public HostInboxEnd {
 public:
  void send(Json) override {}
};

}  // namespace

HostSessionStarter default_host_starter() {
  return [](const boost::asio::any_io_executor&, HostSessionConfig config, HostCallbacks) {
    molvex_core::log::warn("molvex::ui", "[host] 此版本不含被控端会话，{} 不会传输画面", config.conn_id);
    return std::make_unique<StandInInbox>();
  };
}

std::uint64_t host_last_input_ms() { return 0; }

}  // namespace molvex_app
