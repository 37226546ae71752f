/*
 * Resolves from environment lookups where data lives and which server override applies.
 * resolve_data_dir tries MOLVEX_USER_DATA first, then an absolute XDG_DATA_HOME, then the home
 * directory from HOME or the password database. Only when no home is found does it use
 * private_fallback_dir under the temporary folder, and that function's error text makes the whole
 * choice fail.
 */
#include "core/start_env.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <cstdlib>
#include <vector>

#include "core/base/text.hpp"

namespace molvex_core {
namespace {

std::optional<std::filesystem::path> home_dir(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  // sysconf gives -1 when there is no fixed limit; a 16384-byte buffer is used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with found left null when there is no entry, so both results are checked.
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
      // If the working directory cannot be read, the relative path is kept as it is.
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
    std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    // The fixed /tmp path is used when the standard lookup fails.
    if (ec) temp = "/tmp";
    auto own = private_fallback_dir(temp);
    // An error text here leaves the path empty and tells start-up to stop.
    if (auto* error = std::get_if<std::string>(&own)) return {{}, false, std::move(*error)};
    base = std::get<std::filesystem::path>(own) / ".local/share";
  }
  return {base / kAppIdentifier, false};
}

std::variant<std::filesystem::path, std::string> private_fallback_dir(const std::filesystem::path& temp_root) {
  const uid_t uid = ::getuid();
  const std::filesystem::path dir = temp_root / ("molvex-" + std::to_string(uid));
  // EEXIST is accepted; whether the existing entry is usable is decided by the checks through the
  // descriptor.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return "无法创建数据目录 " + dir.string() + "：" + std::generic_category().message(errno);
  }
  // Opened without following a link, then checked through the descriptor: what is checked is what
  // is used. A folder someone else made (or linked) in the shared temporary folder is refused.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A symbolic link makes the open fail because of O_NOFOLLOW, so it is refused here.
  if (fd < 0) {
    return "数据目录 " + dir.string() + " 不可用（" + std::generic_category().message(errno) + "），拒绝使用";
  }
  struct stat info {};
  std::string error;
  if (::fstat(fd, &info) != 0) {
    error = std::generic_category().message(errno);
  } else if (!S_ISDIR(info.st_mode)) {
    error = "不是目录";
  } else if (info.st_uid != uid) {
    error = "属于其他用户";
  } else if ((info.st_mode & 0077) != 0 && ::fchmod(fd, 0700) != 0) {
    error = std::generic_category().message(errno);
  }
  ::close(fd);
  if (!error.empty()) return "数据目录 " + dir.string() + " " + error + "，拒绝使用";
  return dir;
}

std::optional<std::string> server_override_from_env(const EnvLookup& env) {
  auto value = env("MOLVEX_SERVER");
  if (!value) return std::nullopt;
  std::string trimmed = trim_unicode_whitespace(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace molvex_core
