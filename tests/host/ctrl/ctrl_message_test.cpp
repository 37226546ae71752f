#include "host/ctrl/ctrl_message.hpp"

#include <gtest/gtest.h>

namespace molvex_host {
namespace {

using Json = nlohmann::ordered_json;

// A pong carries back only a stamp: a number or a short text; anything else comes back as null.
TEST(CtrlMessage, PongEchoesOnlyANumberOrAShortText) {
  Json deep = 1;
  for (int i = 0; i < 60; ++i) deep = Json::array({deep});
  struct Case {
    const char* name;
    Json ts;
    Json echoed;
  };
  const Case cases[] = {
      {"integer", 1700000000123, 1700000000123},
      {"fraction", 12.5, 12.5},
      {"short text", "t-42", "t-42"},
      {"64-byte text", std::string(64, 'x'), std::string(64, 'x')},
      {"65-byte text", std::string(65, 'x'), nullptr},
      {"nested arrays", deep, nullptr},
      {"object", Json{{"a", 1}}, nullptr},
      {"true", true, nullptr},
      {"absent", Json(), nullptr},
  };
  for (const Case& c : cases) {
    Json ping{{"t", "ping"}};
    if (!c.ts.is_null()) ping["ts"] = c.ts;
    EXPECT_EQ(pong_for(ping), (Json{{"t", "pong"}, {"ts", c.echoed}})) << c.name;
  }
}

}  // namespace
}  // namespace molvex_host
