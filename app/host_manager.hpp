#pragma once
// Host sessions started for accepted viewers: one inbox sender per connection ID. Dropping a sender
// closes that session's inbox, which ends the session without an end report.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "app/app_handle.hpp"
#include "core/base/clock.hpp"
#include "core/host_callbacks.hpp"
#include "core/start_env.hpp"
#include "platform/injector/event_poster.hpp"

namespace molvex_app {

using molvex_core::HostCallbacks;
using molvex_core::HostSessionConfig;

// The sending end of one session's inbox; destroying it closes the inbox.
class HostInboxEnd {
 public:
  virtual ~HostInboxEnd() = default;
  virtual void send(Json message) = 0;
};

// Spawns host_session_run and its watchdog on the executor; returns the inbox's sending end.
using HostSessionStarter = std::function<std::unique_ptr<HostInboxEnd>(
    const boost::asio::any_io_executor& executor, HostSessionConfig config, HostCallbacks callbacks)>;

// The program's starter: the real host session (hosting/host_start_real.cpp).
HostSessionStarter default_host_starter();

class HostManager {
 public:
  explicit HostManager(HostSessionStarter starter) : starter_(std::move(starter)) {}

  // Starts the session and registers its inbox; an entry of the same connection ID is replaced
  // (its inbox closes, so that session ends silently).
  void start(const Core& core, HostSessionConfig config, HostCallbacks callbacks);
  // False when no session has that connection ID.
  bool deliver(const std::string& conn_id, Json message);
  void stop(const std::string& conn_id);
  std::size_t size() const;

 private:
  HostSessionStarter starter_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<HostInboxEnd>> inboxes_;
};

struct ClipboardOps {
  std::function<std::string()> read;
  std::function<bool(const std::string&)> write;
};

// The callbacks of one session over the core: signals through the core (offers get their
// fingerprint MAC), connected and end reports, the clipboard and the downloads folder.
HostCallbacks make_host_callbacks(const Core& core, ClipboardOps clipboard, std::filesystem::path downloads_dir);

// The folder for received files: the XDG download directory, else ~/Downloads; without a home
// folder, "Downloads" (mode 0700) inside the data directory. Never a shared temporary folder.
std::filesystem::path host_downloads_dir(const molvex_core::EnvLookup& env, const std::filesystem::path& data_dir);

// For the program's start, off the main thread: what a host that died left behind goes (keys and
// buttons its release guard recorded in the data folder and the display still shows held, hidden
// part files of unfinished downloads). Keys held by anyone else stay as they are.
void clean_up_after_last_run(const molvex_core::EnvLookup& env, const std::filesystem::path& data_dir);

// What the local user is told of a received file: a toast for the main window and a shorter line
// for the overlay bar. The name came from the peer: clipped and stripped of controls here, and the
// pages set both as text.
struct FileSavedNotice {
  std::string toast, overlay;
};
FileSavedNotice file_saved_notice(const std::filesystem::path& saved);
// The same for a file not saved for a reason on this machine (the viewer was told too): what went
// wrong, the file and the folder it was meant for.
FileSavedNotice file_not_saved_notice(const molvex_core::FileNotSaved& failure);

// What the local user is told when keys held from afar may stay held should this program die
// (its input guard cannot be kept running), in the same places.
FileSavedNotice input_guard_notice(molvex_platform::injector::GuardTrouble trouble);
// Every host session's input guard tells the local user from now on.
void install_input_guard_notice(const AppHandle& app);

// The sink's HostStart: config from the event, callbacks over the core, start through the manager.
void host_start(const AppHandle& app, const molvex_core::ui::HostStart& event);

}  // namespace molvex_app
