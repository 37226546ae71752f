/*
 * Checks the start-up environment readers, each given a fake environment instead of the process
 * one. resolve_data_dir picks the data folder. private_fallback_dir makes or vets a per-user
 * folder under a shared base. server_override_from_env reads a server address. The fallback test
 * takes one folder through creation, a loosened mode, a foreign owner and a planted link, in that
 * order.
 */
#include "core/start_env.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "tests/core/temp_dir.hpp"

namespace molvex_core {
namespace {

using testing::TempDir;

// The map is copied into the lambda, so the lookup outlives the caller's map. An absent name gives
// nullopt, while a name set to an empty string still gives an empty value.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

TEST(StartEnv, DataDirectoryChoices) {
  const auto cwd = std::filesystem::current_path();
  struct Case {
    std::map<std::string, std::string> env;
    std::filesystem::path want;
    bool custom;
  };
  // From the cases: a non-empty MOLVEX_USER_DATA wins and marks the folder custom, and a relative
  // one resolves against the working directory. An empty one is ignored. An absolute XDG_DATA_HOME
  // holds the application folder, while a relative one is ignored in favour of HOME/.local/share.
  const std::vector<Case> cases = {
      {{{"MOLVEX_USER_DATA", "/x/y"}, {"HOME", "/home/u"}}, "/x/y", true},
      {{{"MOLVEX_USER_DATA", "data"}}, cwd / "data", true},
      {{{"MOLVEX_USER_DATA", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/dev.zemtrovo.molvex.cv", false},
      {{{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/dev.zemtrovo.molvex.cv", false},
      {{{"XDG_DATA_HOME", "rel"}, {"HOME", "/home/u"}}, "/home/u/.local/share/dev.zemtrovo.molvex.cv", false},
  };
  for (const auto& c : cases) {
    auto got = resolve_data_dir(env_of(c.env));
    EXPECT_EQ(got.path, c.want);
    EXPECT_EQ(got.custom, c.custom);
  }
}

TEST(StartEnv, TheFallbackFolderIsPrivateAndRefusesLinksAndOtherUsersFolders) {
  TempDir temp;
  // The folder name carries the real user id, so the expected path matches what
  // private_fallback_dir builds for this process.
  const auto own = temp.path() / ("molvex-" + std::to_string(::getuid()));
  auto made = private_fallback_dir(temp.path());
  ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(made)) << std::get<std::string>(made);
  EXPECT_EQ(std::get<std::filesystem::path>(made), own);
  struct stat info {};
  ASSERT_EQ(::lstat(own.c_str(), &info), 0);
  // Only the permission bits are compared, so the owner alone may read, write and enter the
  // folder.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Our own folder left open to others is narrowed back, and kept.
  ASSERT_EQ(::chmod(own.c_str(), 0777), 0);
  EXPECT_TRUE(std::holds_alternative<std::filesystem::path>(private_fallback_dir(temp.path())));
  ASSERT_EQ(::lstat(own.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Someone else's, when this test may give it away (as root): refused.
  if (::chown(own.c_str(), 65534, 65534) == 0) {
    auto refused = private_fallback_dir(temp.path());
    ASSERT_TRUE(std::holds_alternative<std::string>(refused));
    EXPECT_NE(std::get<std::string>(refused).find("属于其他用户"), std::string::npos);
  }
  // The folder is removed so the next step can put a symbolic link under the same name.
  std::filesystem::remove_all(own);

  // A link planted in the shared folder, even to a folder of ours: refused, nothing made there.
  const auto target = temp.path() / "planted";
  std::filesystem::create_directory(target);
  std::filesystem::create_directory_symlink(target, own);
  auto refused = private_fallback_dir(temp.path());
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_NE(std::get<std::string>(refused).find("拒绝使用"), std::string::npos);
  // The target staying empty shows the link was refused before anything was created through it.
  EXPECT_TRUE(std::filesystem::is_empty(target));
}

TEST(StartEnv, ServerOverrideIsTrimmedAndBlankMeansNone) {
  EXPECT_EQ(server_override_from_env(env_of({})), std::nullopt);
  // White space alone counts as no override; the next case shows surrounding white space is
  // trimmed from a real address.
  EXPECT_EQ(server_override_from_env(env_of({{"MOLVEX_SERVER", " \t\n"}})), std::nullopt);
  EXPECT_EQ(server_override_from_env(env_of({{"MOLVEX_SERVER", "  ws://10.0.0.2:7788\n"}})), "ws://10.0.0.2:7788");
}

}  // namespace
}  // namespace molvex_core
