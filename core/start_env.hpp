#pragma once
// What start-up reads from the environment before building the core: the data directory and the
// signalling server override. Lookups go through a function so tests need not touch the process
// environment.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace molvex_core {

inline constexpr const char* kAppIdentifier = "dev.zemtrovo.molvex.cv";

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

struct DataDirChoice {
  std::filesystem::path path;
  bool custom = false;  // from MOLVEX_USER_DATA: no single-instance guard
  std::optional<std::string> error;  // no usable folder: the program must not start
};

// MOLVEX_USER_DATA (relative values joined to the working directory); else $XDG_DATA_HOME/<id>;
// else <home>/.local/share/<id>, home from HOME or the user database; for a missing home, a private
// folder in the temporary folder (private_fallback_dir) stands in.
DataDirChoice resolve_data_dir(const EnvLookup& env);

// <temp_root>/molvex-<uid>, made with mode 0700 or taken when it is a real folder of this user (its
// mode is narrowed to 0700); a link, a file or another user's folder gives an error text.
std::variant<std::filesystem::path, std::string> private_fallback_dir(const std::filesystem::path& temp_root);

// MOLVEX_SERVER without surrounding whitespace; none when unset or blank.
std::optional<std::string> server_override_from_env(const EnvLookup& env);

}  // namespace molvex_core
