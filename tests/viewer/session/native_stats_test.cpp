/*
 * Checks how build_native_stats turns a stack stats report and the viewer's own pipeline inputs
 * into the list the page reads. Only some entry types survive, and stack timestamps given in
 * seconds come out in milliseconds. An inbound video entry gains the pipeline's numbers; without
 * one, an entry with id IT-native is appended and stamped with the caller's integer clock value.
 */
#include "viewer/session/native_stats.hpp"

#include <gtest/gtest.h>

namespace molvex_viewer {
namespace {

TEST(NativeStats, WithoutAVideoEntryTheListEndsWithItNative) {
  rtc::StatsReport report;
  report.entries.push_back(Json{{"id", "T1"}, {"type", "transport"}, {"timestamp", 12.3456}});
  report.entries.push_back(Json{{"id", "OT"}, {"type", "outbound-rtp"}, {"timestamp", 1.0}});
  report.entries.push_back(Json{{"id", "C"}, {"type", "certificate"}, {"timestamp", 1.0}});
  report.entries.push_back(Json{{"id", "A"}, {"type", "inbound-rtp"}, {"kind", "audio"}, {"timestamp", 1.0}});
  StatsInputs in;
  // The outbound-rtp, certificate and audio entries are dropped, so only the transport entry and
  // the appended one remain, and 12.3456 s comes out as 12346.0 ms.
  Json list = build_native_stats(report, in, 1700000000123);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["timestamp"], 12346.0);
  const Json& it = list[1];
  EXPECT_EQ(it["id"], "IT-native");
  EXPECT_EQ(it["timestamp"], 1700000000123u);
  EXPECT_TRUE(it["timestamp"].is_number_integer());
  EXPECT_EQ(it["framesDecoded"], 0);
  EXPECT_EQ(it["molvexNative"]["rttSource"], "default");
  EXPECT_EQ(it["molvexNative"]["avgDecodeMs"], 0.0);
  EXPECT_FALSE(it["molvexNative"].contains("flexfec"));
  EXPECT_TRUE(it["molvexNative"]["presentDiag"].is_null());
}

TEST(NativeStats, AStackVideoEntryCarriesThePipelineNumbers) {
  rtc::StatsReport report;
  report.entries.push_back(Json{{"id", "IV"}, {"type", "inbound-rtp"}, {"kind", "video"}, {"timestamp", 2.0},
                                {"jitter", 900}, {"bytesReceived", 5000}, {"packetsReceived", 7}});
  report.entries.push_back(Json{{"id", "RTCLocalIceCandidate_RTCLocalIceCandidate_abc"}, {"type", "local-candidate"},
                                {"relayProtocol", "Unspecified"}, {"tcpType", "active"}, {"timestamp", 2.0}});
  StatsInputs in;
  in.has_pipeline = true;
  in.pipeline.frames_decoded = 4;
  in.pipeline.total_decode_ms = 10;
  in.pipeline.assembler.bytes = 99;
  in.pipeline.assembler.jump_skipped = 1;
  in.pipeline.replaced_undrawn = 2;
  in.pipeline.present_diag = Json{{"waits", 3}};
  in.rtt_source = RttSource::ctrl;
  in.flexfec = true;
  // Jitter 900 is expected back as 0.01, a factor of 90000. framesDropped 3 is jump_skipped 1 plus
  // replaced_undrawn 2, and avgDecodeMs 2.5 is 10 ms over 4 decoded frames.
  Json list = build_native_stats(report, in, 0);
  ASSERT_EQ(list.size(), 2u);
  const Json& v = list[0];
  EXPECT_EQ(v["timestamp"], 2000.0);
  EXPECT_DOUBLE_EQ(v["jitter"].get<double>(), 0.01);
  EXPECT_EQ(v["bytesReceived"], 5000) << "the stack's positive count stays";
  EXPECT_EQ(v["framesDropped"], 3);
  EXPECT_DOUBLE_EQ(v["molvexNative"]["avgDecodeMs"].get<double>(), 2.5);
  EXPECT_EQ(v["molvexNative"]["rttSource"], "ctrl");
  EXPECT_EQ(v["molvexNative"]["flexfec"], true);
  EXPECT_EQ(v["molvexNative"]["presentDiag"]["waits"], 3);
  // The doubled RTCLocalIceCandidate_ prefix is stripped to leave abc, and the Unspecified
  // relayProtocol is removed while tcpType stays.
  EXPECT_EQ(list[1]["id"], "abc");
  EXPECT_FALSE(list[1].contains("relayProtocol"));
  EXPECT_EQ(list[1]["tcpType"], "active");
}

}  // namespace
}  // namespace molvex_viewer
