#pragma once
// What start-up reads from the environment before building the core: the data directory and the
// signalling server override. Lookups go through a function so tests need not touch the process
// environment.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace molvex_core {

inline constexpr const char* kAppIdentifier = "dev.zemtrovo.molvex.cv";

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

struct DataDirChoice {
  std::filesystem::path path;
  bool custom = false;  // from MOLVEX_USER_DATA: no single-instance guard
};

// MOLVEX_USER_DATA (relative values joined to the working directory); else $XDG_DATA_HOME/<id>;
// else <home>/.local/share/<id>, home from HOME or the user database; the temporary folder stands
// in for a missing home.
DataDirChoice resolve_data_dir(const EnvLookup& env);

// MOLVEX_SERVER without surrounding whitespace; none when unset or blank.
std::optional<std::string> server_override_from_env(const EnvLookup& env);

}  // namespace molvex_core
