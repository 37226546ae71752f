#include "core/base/json_read.hpp"

#include <string>

#include <gtest/gtest.h>

namespace molvex_core {
namespace {

std::string nested(std::size_t levels, char open, char close) {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(JsonRead, DepthIsCountedOutsideStringsOnly) {
  struct Case {
    std::string text;
    std::size_t depth;
  } cases[] = {
      {"1", 0},
      {"[]", 1},
      {R"({"a":[1,{"b":[]}]})", 4},
      {R"(["[[[[", "\"[[["])", 1},
      {R"({"k\\":"]]]"})", 1},
      {"]]]][", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text_depth(c.text), c.depth) << c.text;
}

TEST(JsonRead, RefusesNestingPastTheBoundBeforeBuilding) {
  EXPECT_TRUE(json_read(nested(64, '[', ']')).has_value());
  EXPECT_FALSE(json_read(nested(65, '[', ']')).has_value());
  // A hostile message: 100 000 levels must be refused quickly and without recursion.
  std::string deep = R"({"kind":"ping","ts":)" + nested(100000, '[', ']') + "}";
  EXPECT_FALSE(json_read(deep).has_value());
  std::string objects;
  for (int i = 0; i < 70; ++i) objects += "{\"a\":";
  objects += "1" + std::string(70, '}');
  EXPECT_FALSE(json_read(objects).has_value());
}

TEST(JsonRead, InvalidTextGivesNothingAndValidTextKeepsKeyOrder) {
  for (const char* bad : {"", "{", "[1,]", "{\"a\":1}x", "nul", "\"\\u12\""}) {
    EXPECT_FALSE(json_read(bad).has_value()) << bad;
  }
  auto v = json_read(R"({"z":1,"a":"x"})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->dump(), R"({"z":1,"a":"x"})");
}

}  // namespace
}  // namespace molvex_core
