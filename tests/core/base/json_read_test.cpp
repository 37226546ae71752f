/*
 * Checks the limits json_read applies to text before parsing. Nesting past 64 levels is refused,
 * and so is any single object with more than kJsonMaxMembers members; json_text_depth and
 * json_text_members count these without building a value. Invalid text yields nothing, valid text
 * keeps its key order, json_read_error gives the reason for a refusal, and json_within_depth
 * bounds values built in code.
 */
#include "core/base/json_read.hpp"

#include <string>

#include <gtest/gtest.h>

namespace molvex_core {
namespace {

std::string nested(std::size_t levels, char open, char close) {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(JsonRead, DepthIsCountedOutsideStringsOnly) {
  // Depth counts brackets and braces outside strings only, with escaped quotes and backslashes
  // handled. In "]]]][" the stray closers do not take the count below zero, so the last [ still
  // gives 1.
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
  // 64 levels pass and 65 do not, so the bound is 64.
  EXPECT_TRUE(json_read(nested(64, '[', ']')).has_value());
  EXPECT_FALSE(json_read(nested(65, '[', ']')).has_value());
  // A hostile message: 100 000 levels must be refused quickly and without recursion.
  std::string deep = R"({"kind":"ping","ts":)" + nested(100000, '[', ']') + "}";
  EXPECT_FALSE(json_read(deep).has_value());
  std::string objects;
  // Seventy objects nested through member values exceed the bound as well.
  for (int i = 0; i < 70; ++i) objects += "{\"a\":";
  objects += "1" + std::string(70, '}');
  EXPECT_FALSE(json_read(objects).has_value());
}

// object_of(2) gives {"k0":0,"k1":0}.
std::string object_of(std::size_t members) {
  std::string text = "{";
  for (std::size_t i = 0; i < members; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return text + "}";
}

// Each insert into a parsed object searches its keys one by one: a wide object is refused before
// it is built, wherever it sits.
TEST(JsonRead, RefusesAnObjectWithTooManyMembers) {
  // members is the largest member count of any single object, not the sum. Three one-member
  // objects give 1, and two objects of 200 give 200. Counting stops just past the bound, so the
  // 26000-member object reports kJsonMaxMembers + 1.
  struct Case {
    std::string text;
    std::size_t members;
    bool read;
  } cases[] = {
      {"[1,2,3]", 0, true},
      {R"({"a":1,"b":{"c":2,"d":3,"e":4}})", 3, true},
      {R"({"a:b":"c:d","e":"\":"})", 2, true},
      {R"([{"a":1},{"b":1},{"c":1}])", 1, true},
      {object_of(kJsonMaxMembers), kJsonMaxMembers, true},
      {object_of(kJsonMaxMembers + 1), kJsonMaxMembers + 1, false},
      {R"({"t":"x","data":)" + object_of(26000) + "}", kJsonMaxMembers + 1, false},
      {"[" + object_of(200) + "," + object_of(200) + "]", 200, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_text_members(c.text), c.members) << c.text.substr(0, 60);
    EXPECT_EQ(json_read(c.text).has_value(), c.read) << c.text.substr(0, 60);
  }
}

TEST(JsonRead, InvalidTextGivesNothingAndValidTextKeepsKeyOrder) {
  for (const char* bad : {"", "{", "[1,]", "{\"a\":1}x", "nul", "\"\\u12\""}) {
    EXPECT_FALSE(json_read(bad).has_value()) << bad;
  }
  auto v = json_read(R"({"z":1,"a":"x"})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->dump(), R"({"z":1,"a":"x"})");
}

TEST(JsonRead, TheReasonForARefusalNamesWhatWasWrong) {
  // Parser errors carry the library's message with line and column. The two bound refusals carry
  // the module's own fixed text. starts_with allows more text to follow.
  const std::pair<std::string, std::string> cases[] = {
      {"[1,]", "[json.exception.parse_error.101] parse error at line 1, column 4"},
      {"{\"a\":1}x", "[json.exception.parse_error.101] parse error at line 1, column 8"},
      {std::string(65, '[') + std::string(65, ']'), "嵌套超过 64 层"},
      {object_of(kJsonMaxMembers + 1), "对象成员超过 256 个"},
  };
  for (const auto& [text, reason] : cases) {
    EXPECT_TRUE(json_read_error(text).starts_with(reason)) << text.substr(0, 60) << " → " << json_read_error(text);
  }
}

}  // namespace
}  // namespace molvex_core

namespace molvex_core {
namespace {

// A value built by hand, by moves only (no recursive copy on the way).
nlohmann::ordered_json built_nested(std::size_t levels) {
  // built_nested(2) is [[1]].
  nlohmann::ordered_json v = 1;
  for (std::size_t i = 0; i < levels; ++i) {
    nlohmann::ordered_json outer = nlohmann::ordered_json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

TEST(JsonRead, BuiltValuesAreCheckedWithoutRecursion) {
  EXPECT_TRUE(json_within_depth(built_nested(64)));
  EXPECT_FALSE(json_within_depth(built_nested(65)));
  // 50 000 levels must be measured without recursing once per level.
  EXPECT_FALSE(json_within_depth(built_nested(50000)));
  EXPECT_TRUE(json_within_depth(nlohmann::ordered_json("text")));
  auto wide = nlohmann::ordered_json::parse(R"({"a":[1,2,{"b":{}}],"c":{"d":[[]]}})");
  // wide reaches depth 4 through both "a" and "c", so a bound of 4 passes and a bound of 3 fails.
  EXPECT_TRUE(json_within_depth(wide, 4));
  EXPECT_FALSE(json_within_depth(wide, 3));
}

}  // namespace
}  // namespace molvex_core
