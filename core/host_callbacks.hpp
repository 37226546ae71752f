#pragma once
// What a host session needs of its surroundings, and the record it starts from. The shell builds
// both (over the core); the host session only calls them.
#include <filesystem>
#include <functional>
#include <string>

#include "core/core.hpp"
#include "core/file_not_saved.hpp"

namespace molvex_core {

// Each of these is safe to call from whichever session task or thread needs it.
struct HostCallbacks {
  std::function<void(const std::string& conn_id, Json message)> send_signal;
  std::function<void(const std::string& conn_id)> on_connected;
  std::function<void(const std::string& conn_id, const std::string& reason)> on_end;
  std::function<std::string()> clipboard_get;
  std::function<void(const std::string& text)> clipboard_set;
  std::function<std::filesystem::path()> downloads_dir;
  // A received file is complete under its final name; the local user is told where it went.
  std::function<void(const std::string& conn_id, const std::filesystem::path& saved)> on_file_saved;
  // A received file was not saved for a reason on this machine: a full disk, a read-only or
  // forbidden folder, a disk error (the viewer is told too). The local user is told, at most once
  // in a while for each kind of problem.
  std::function<void(const std::string& conn_id, const FileNotSaved& failure)> on_file_not_saved;
};

struct HostSessionConfig {
  std::string conn_id;
  std::string controller_id;
  std::string controller_platform;
  std::string quality;
  std::string host_platform = kPlatform;
  Json ice_servers_json = Json::array();
  // Where the session appends its line to "input.log" (the core's data directory); empty: none.
  std::filesystem::path input_log_dir;
};

HostSessionConfig host_session_config_from(const ui::HostStart& start);

// The core's side of the first three callbacks; each locks, acts and flushes.
// Only for an Active session: offers get their fingerprint MAC or end the session as "insecure".
void host_send_signal(const Core& core, const std::string& conn_id, const Json& message);
// The control channel opened: the session joins the host list.
void host_on_connected(const Core& core, const std::string& conn_id);
// The session ended by itself; an empty reason counts as "host-closed".
void host_on_end(const Core& core, const std::string& conn_id, const std::string& reason);

// A message a page or host session may send: an object whose string "kind" (at most 32 UTF-16
// units) is one of `allowed` and none of the verification kinds, at most 61440 bytes as compact JSON.
bool peer_message_check(const Json& message, std::initializer_list<std::string_view> allowed);

}  // namespace molvex_core
