#include "core/start_env.hpp"

#include <map>

#include <gtest/gtest.h>

namespace molvex_core {
namespace {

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

TEST(StartEnv, ServerOverrideIsTrimmedAndBlankMeansNone) {
  EXPECT_EQ(server_override_from_env(env_of({})), std::nullopt);
  EXPECT_EQ(server_override_from_env(env_of({{"MOLVEX_SERVER", " \t\n"}})), std::nullopt);
  EXPECT_EQ(server_override_from_env(env_of({{"MOLVEX_SERVER", "  ws://10.0.0.2:7788\n"}})), "ws://10.0.0.2:7788");
}

}  // namespace
}  // namespace molvex_core
