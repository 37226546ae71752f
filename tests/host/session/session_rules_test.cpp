// Small rules of the session as tables: MOLVEX_FLEXFEC, presets, answer SDP forms, hangup reasons,
// truncated texts.
#include "host/session/media_engine.hpp"

#include <gtest/gtest.h>

#include "host/video/quality_preset.hpp"
#include "host/session/session_loop.hpp"

namespace molvex_host {
namespace {

// Unset or blank values give 5 media and 2 repair packets; "0" or "off" in any case and spacing
// turns FEC off. A pair must be two comma-separated numbers with optional spaces and a leading
// plus; "49,1", "5,0" and "2,3" fail, so media stays at most 48 and repair from 1 up to media.
TEST(MediaEngine, FlexfecSettingTable) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> expected;
  };
  const Case cases[] = {
      {std::nullopt, {{5, 2}}}, {"", {{5, 2}}},      {"  ", {{5, 2}}},     {"0", std::nullopt},
      {"off", std::nullopt},    {"OFF", std::nullopt}, {" oFf ", std::nullopt}, {"8,8", {{8, 8}}},
      {"48,1", {{48, 1}}},      {"49,1", std::nullopt}, {"2,3", std::nullopt},  {"5,0", std::nullopt},
      {"0,0", std::nullopt},    {"5", std::nullopt},   {"5;2", std::nullopt},  {" 6 , 3 ", {{6, 3}}},
      {"+4,+2", {{4, 2}}},      {"+,2", std::nullopt}, {"-4,2", std::nullopt}, {"4,2,1", std::nullopt},
      {"99999999999,1", std::nullopt}, {"on", std::nullopt},
  };
  for (const auto& c : cases) {
    // Unset becomes an empty optional view, so unset stays distinct from an empty string.
    auto got = parse_flexfec_setting(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
    // ASSERT ends the test on a mismatch before the expected pair is dereferenced; the message
    // shows the input, or "<unset>".
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.value.value_or("<unset>");
    if (got) {
      EXPECT_EQ(got->media_packets, c.expected->first) << *c.value;
      EXPECT_EQ(got->repair_packets, c.expected->second) << *c.value;
    }
  }
  // The host offers exactly one video codec, H264 on payload type 102, sends video without
  // receiving any, and opens a data channel.
  auto media = host_media_config(FecParams{5, 2});
  ASSERT_EQ(media.video_codecs.size(), 1u);
  EXPECT_EQ(media.video_codecs[0].name, "H264");
  EXPECT_EQ(media.video_codecs[0].payload_type, 102);
  EXPECT_FALSE(media.receive_video);
  EXPECT_TRUE(media.data_channel);
}

TEST(Quality, PresetsAndThePhoneCap) {
  // "hd" is 12000000 bit/s at 60 fps. Names are case-sensitive, and an unknown or empty name falls
  // back to "balanced", while parse_quality_preset returns nothing for it.
  EXPECT_EQ(quality_preset_or_default("hd"), (QualityPreset{"hd", 12000000, 60, 0}));
  EXPECT_EQ(quality_preset_or_default("HD").name, "balanced");
  EXPECT_EQ(quality_preset_or_default("").name, "balanced");
  EXPECT_FALSE(parse_quality_preset("ultra"));
  // The phone cap brings "hd" down to 3000000 bit/s, 30 fps and 1600, and leaves "smooth" as it
  // was.
  EXPECT_EQ(cap_for_mobile(*parse_quality_preset("hd")), (QualityPreset{"hd", 3000000, 30, 1600}));
  auto smooth = *parse_quality_preset("smooth");
  EXPECT_FALSE(quality_preset_differs(cap_for_mobile(smooth), smooth));
}

TEST(Inbox, AnswerSdpForms) {
  using J = nlohmann::ordered_json;
  // The SDP may be a plain string or an object holding a string "sdp"; every other shape gives an
  // empty string.
  EXPECT_EQ(answer_sdp(J::parse(R"({"kind":"answer","sdp":"v=0"})")), "v=0");
  EXPECT_EQ(answer_sdp(J::parse(R"({"kind":"answer","sdp":{"type":"answer","sdp":"v=1"}})")), "v=1");
  EXPECT_EQ(answer_sdp(J::parse(R"({"kind":"answer","sdp":{"sdp":5}})")), "");
  EXPECT_EQ(answer_sdp(J::parse(R"({"kind":"answer","sdp":null})")), "");
  EXPECT_EQ(answer_sdp(J::parse(R"({"kind":"answer"})")), "");
}

TEST(Inbox, HangupReasonsAreCleanedAndClipped) {
  using J = nlohmann::ordered_json;
  struct Case {
    const char* message;
    std::string reason;
  };
  // Newline, tab, NUL and U+0085 are stripped; a reason missing, not a string, or empty after
  // cleaning becomes "peer-closed".
  const Case cases[] = {
      {R"({"kind":"hangup","reason":"user"})", "user"},
      {R"({"kind":"hangup","reason":""})", "peer-closed"},
      {R"({"kind":"hangup"})", "peer-closed"},
      {R"({"kind":"hangup","reason":7})", "peer-closed"},
      {R"({"kind":"hangup","reason":"a\nb\u0000c\u0085d"})", "abcd"},
      {R"({"kind":"hangup","reason":"\n\t"})", "peer-closed"},
  };
  for (const auto& c : cases) EXPECT_EQ(hangup_reason(J::parse(c.message)), c.reason) << c.message;
  std::string long_reason(100, 'x');
  // 100 ASCII characters are clipped to 64.
  EXPECT_EQ(hangup_reason(J{{"kind", "hangup"}, {"reason", long_reason}}), std::string(64, 'x'));
  // 40 characters outside the BMP are 80 UTF-16 units: 32 whole characters fit.
  std::string emoji;
  // Each four-byte UTF-8 sequence is one character outside the BMP, a surrogate pair in UTF-16; no
  // pair is split, so 32 × 4 = 128 bytes remain.
  for (int i = 0; i < 40; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_EQ(hangup_reason(J{{"kind", "hangup"}, {"reason", emoji}}).size(), 32u * 4);
}

}  // namespace
}  // namespace molvex_host
