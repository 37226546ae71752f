#include "core/start_env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/base/text.hpp"

namespace molvex_core {
namespace {

std::optional<std::filesystem::path> home_dir(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
}

DataDirChoice resolve_data_dir(const EnvLookup& env) {
  if (auto custom = env("MOLVEX_USER_DATA"); custom && !custom->empty()) {
    std::filesystem::path p(*custom);
    if (p.is_relative()) {
      std::error_code ec;
      auto cwd = std::filesystem::current_path(ec);
      if (!ec) p = cwd / p;
    }
    return {p, true};
  }
  // The XDG base directory rules ignore a relative XDG_DATA_HOME.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return {std::filesystem::path(*xdg) / kAppIdentifier, false};
  }
  std::filesystem::path base;
  if (auto home = home_dir(env)) {
    base = *home / ".local" / "share";
  } else {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    base /= ".local/share";
  }
  return {base / kAppIdentifier, false};
}

std::optional<std::string> server_override_from_env(const EnvLookup& env) {
  auto value = env("MOLVEX_SERVER");
  if (!value) return std::nullopt;
  std::string trimmed = trim_unicode_whitespace(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace molvex_core
