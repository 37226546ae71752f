// The host session proper: host_session_run with its watchdog on the core's runtime.
#include "app/host_manager.hpp"
#include "app/windows/overlay_setup.hpp"
#include "host/session/host_clock.hpp"
#include "host/session/host_inbox.hpp"
#include "host/session/host_session.hpp"

namespace molvex_app {
namespace {

// Wraps the host inbox sender; send discards the sender's result, so callers learn nothing about
// whether the message was taken.
class RealInbox final : public HostInboxEnd {
 public:
  explicit RealInbox(molvex_host::HostInboxSender sender) : sender_(std::move(sender)) {}
  void send(Json message) override { (void)sender_.send(std::move(message)); }

 private:
  molvex_host::HostInboxSender sender_;  // closing it (on destruction) ends the session silently
};

}  // namespace

HostSessionStarter default_host_starter() {
  return [](const boost::asio::any_io_executor& executor, HostSessionConfig config, HostCallbacks callbacks) {
    auto [sender, inbox] = molvex_host::make_host_inbox();
    // The connection ID is copied before config is moved into the session, because the watchdog
    // still needs it afterwards.
    const std::string conn_id = config.conn_id;
    molvex_host::HostSessionTask task = molvex_host::host_session_run(executor, std::move(config), callbacks, std::move(inbox));
    // callbacks is handed to the session as an lvalue and moved into the watchdog only after that,
    // so the session sees it intact.
    molvex_host::host_session_watchdog(executor, conn_id, std::move(callbacks), std::move(task));
    return std::unique_ptr<HostInboxEnd>(std::make_unique<RealInbox>(std::move(sender)));
  };
}

// The host's shared counter is read with load(), so other threads may update it at the same time.
std::uint64_t host_last_input_ms() { return molvex_host::last_input_ms.load(); }

}  // namespace molvex_app
