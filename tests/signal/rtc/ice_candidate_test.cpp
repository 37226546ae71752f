/*
 * Tests convert ICE candidates between JSON objects and a struct holding the candidate line, an
 * optional mid, an optional m-line index and an optional username fragment. Reading needs an
 * object with a non-empty string candidate, and each optional field is kept only when its JSON
 * type fits. Writing emits all four keys in a fixed order, with null for absent values, and
 * refuses an empty candidate.
 */
#include "signal/rtc/ice_candidate.hpp"

#include <gtest/gtest.h>

namespace rtc = molvex_signal::rtc;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kLine = "candidate:1 1 udp 2122260223 10.200.0.1 50000 typ host generation 0";

TEST(IceCandidate, FromJson) {
  struct Case {
    std::string json_text;
    bool present;
    std::optional<std::string> mid;
    std::optional<uint16_t> index;
    std::optional<std::string> ufrag;
  };
  const std::string c = std::string("\"candidate\":\"") + kLine + "\"";
  // Non-objects, empty or non-string candidates and a missing candidate give nothing. A numeric
  // mid, a negative, fractional or string index, and a null fragment are dropped while the
  // candidate is still returned.
  const Case cases[] = {
      {"[]", false, {}, {}, {}},
      {"\"candidate:1\"", false, {}, {}, {}},
      {R"({"candidate":""})", false, {}, {}, {}},
      {R"({"candidate":5,"sdpMid":"0"})", false, {}, {}, {}},
      {R"({"sdpMid":"0"})", false, {}, {}, {}},
      {"{" + c + R"(,"sdpMid":"0","sdpMLineIndex":1,"usernameFragment":"uf"})", true, "0", 1, "uf"},
      {"{" + c + R"(,"sdpMid":0,"sdpMLineIndex":-1,"usernameFragment":null})", true, {}, {}, {}},
      {"{" + c + R"(,"sdpMLineIndex":0.5})", true, {}, {}, {}},
      {"{" + c + R"(,"sdpMLineIndex":"1"})", true, {}, {}, {}},
      {"{" + c + R"(,"sdpMLineIndex":65537})", true, {}, 1, {}},  // low 16 bits
  };
  for (const auto& k : cases) {
    auto r = rtc::candidate_from_json(json::parse(k.json_text));
    ASSERT_EQ(r.has_value(), k.present) << k.json_text;
    if (!r) continue;
    EXPECT_EQ(r->candidate, kLine);
    EXPECT_EQ(r->sdp_mid, k.mid) << k.json_text;
    EXPECT_EQ(r->sdp_mline_index, k.index) << k.json_text;
    EXPECT_EQ(r->username_fragment, k.ufrag) << k.json_text;
  }
}

TEST(IceCandidate, ToJsonWritesAllFourKeysInOrder) {
  auto j = rtc::candidate_to_json({kLine, std::nullopt, 0, "uf"});
  ASSERT_TRUE(j);
  EXPECT_EQ(j->dump(), std::string(R"({"candidate":")") + kLine +
                           R"(","sdpMid":null,"sdpMLineIndex":0,"usernameFragment":"uf"})");
  // Reading the written JSON back restores index 0 and leaves the null mid empty, so the two
  // functions round-trip.
  auto back = rtc::candidate_from_json(*j);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sdp_mline_index, 0);
  EXPECT_FALSE(back->sdp_mid);

  EXPECT_FALSE(rtc::candidate_to_json({"", "0", 0, "uf"}));
}

}  // namespace
