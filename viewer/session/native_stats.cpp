/*
 * Turns the WebRTC layer's stats report and the pipeline's own counters into one JSON list.
 * build_native_stats keeps six entry types and drops non-video inbound-rtp entries. It merges the
 * pipeline's numbers into the video inbound-rtp entry and rewrites timestamps, candidate IDs and
 * jitter. When the layer gave no video entry, it appends one of its own. native_stats_list gathers
 * the inputs from a session state and passes the current Unix time in milliseconds. Non-finite
 * doubles become JSON null throughout.
 */
#include "viewer/session/native_stats.hpp"

#include <cmath>

#include "core/base/clock.hpp"

namespace molvex_viewer {
namespace {

// JSON has no NaN or infinity, so such values are written as null instead.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

void put(Json& entry, const char* key, Json value) { entry[key] = std::move(value); }

Json native_object(const StatsInputs& in) {
  const PipelineStats& p = in.pipeline;
  const AssemblerCounters& a = p.assembler;
  Json n = Json::object();
  n["codec"] = std::string(codec_name(in.codec));
  n["decodeErrors"] = p.decode_errors;
  // Averages are 0.0 when nothing was counted, so a fresh session shows zeros rather than a
  // division by zero. For example, 30 frames over 150 ms in total give 5.0.
  n["avgDecodeMs"] = p.frames_decoded ? finite_or_null(p.total_decode_ms / static_cast<double>(p.frames_decoded)) : Json(0.0);
  n["avgPresentMs"] =
      p.frames_rendered ? finite_or_null(p.present_delay_ms_total / static_cast<double>(p.frames_rendered)) : Json(0.0);
  n["missing"] = a.missing;
  n["nackPackets"] = a.nack_packets;
  n["recovered"] = a.recovered;
  n["avgRecoverMs"] =
      a.recovered ? finite_or_null(static_cast<double>(a.recover_ms_total) / static_cast<double>(a.recovered)) : Json(0.0);
  n["giveups"] = a.giveups;
  n["giveupTimer"] = a.giveup_timer;
  n["giveupExhausted"] = a.giveup_exhausted;
  n["giveupGap"] = a.giveup_gap;
  // recover_tries is read as five slots and written as a five-element array in index order.
  n["recoverTries"] = Json::array({a.recover_tries[0], a.recover_tries[1], a.recover_tries[2], a.recover_tries[3],
                                   a.recover_tries[4]});
  n["late"] = a.late;
  n["duplicates"] = a.duplicates;
  n["depackErrors"] = a.depack_errors;
  n["backlogResyncs"] = p.backlog_resyncs;
  n["backlogSkipped"] = p.backlog_skipped;
  n["queueDrops"] = in.queue_drops;
  n["oversize"] = p.oversize;
  n["rttMs"] = p.rtt_ms;
  n["rttSource"] = std::string(rtt_source_text(in.rtt_source));
  n["drawable"] = Json::array({p.drawable_width, p.drawable_height});
  n["viewport"] = Json::array({finite_or_null(p.viewport[0]), finite_or_null(p.viewport[1]),
                               finite_or_null(p.viewport[2]), finite_or_null(p.viewport[3])});
  // Null when no pipeline was captured or it has no present diagnostics.
  n["presentDiag"] = in.has_pipeline && !p.present_diag.empty() ? p.present_diag : Json(nullptr);
  return n;
}

void add_native_keys(Json& entry, const StatsInputs& in) {
  const PipelineStats& p = in.pipeline;
  const AssemblerCounters& a = p.assembler;
  put(entry, "kind", "video");
  put(entry, "mediaType", "video");
  put(entry, "framesDecoded", p.frames_decoded);
  put(entry, "keyFramesDecoded", p.key_frames_decoded);
  put(entry, "framesReceived", a.frames);
  // Three separate counters are summed. For example, 2 skipped on a jump, 1 replaced before being
  // drawn and 3 not drawn give 6.
  put(entry, "framesDropped", a.jump_skipped + p.replaced_undrawn + p.not_drawn);
  put(entry, "framesRendered", p.frames_rendered);
  put(entry, "frameWidth", p.frame_width);
  put(entry, "frameHeight", p.frame_height);
  put(entry, "freezeCount", p.freeze_count);
  // Millisecond totals are divided by 1000, e.g. 2500 becomes 2.5.
  put(entry, "totalFreezesDuration", finite_or_null(p.freeze_ms_total / 1000.0));
  put(entry, "totalDecodeTime", finite_or_null(p.total_decode_ms / 1000.0));
  put(entry, "decoderImplementation", p.decoder_name);
  put(entry, "nackCount", a.nack_lists);
  put(entry, "pliCount", a.keyframe_requests);
  auto bytes = entry.find("bytesReceived");
  // The layer's own byte count stays when it is a positive integer. Otherwise the assembler's
  // bytes and packets fill both keys, so the two always come from the same source.
  const bool stack_counted = bytes != entry.end() && bytes->is_number_integer() && bytes->get<std::int64_t>() > 0;
  if (!stack_counted) {
    put(entry, "bytesReceived", a.bytes);
    put(entry, "packetsReceived", a.packets);
  }
  // Written last, so it overwrites any molvexNative key the layer's entry carried.
  put(entry, "molvexNative", native_object(in));
}

bool kept_type(const std::string& type) {
  return type == "transport" || type == "candidate-pair" || type == "local-candidate" ||
         type == "remote-candidate" || type == "codec" || type == "inbound-rtp";
}

void strip_prefix_repeats(std::string& s, std::string_view prefix) {
  while (s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0) s.erase(0, prefix.size());
}

bool is_unspecified(const Json& v) {
  if (!v.is_string()) return false;
  std::string s = v.get<std::string>();
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "unspecified";
}

}  // namespace

Json build_native_stats(const rtc::StatsReport& report, const StatsInputs& in, std::uint64_t now_unix_ms) {
  Json out = Json::array();
  bool video_seen = false;
  for (const auto& source : report.entries) {
    const std::string type = source.value("type", "");
    if (!kept_type(type)) continue;
    Json entry = source;
    if (type == "inbound-rtp") {
      auto kind = entry.find("kind");
      // An inbound-rtp entry without a kind string counts as video; only one with a different kind
      // is dropped.
      if (kind != entry.end() && kind->is_string() && kind->get<std::string>() != "video") continue;
      add_native_keys(entry, in);
      video_seen = true;
    }
    // Only entries carrying a molvexNative object get the flexfec flag, and the video inbound-rtp
    // entry got one just above.
    if (auto n = entry.find("molvexNative"); n != entry.end() && n->is_object()) (*n)["flexfec"] = in.flexfec;
    // Scaled by 1000 and rounded to a whole number, e.g. 12.3456 becomes 12346.
    if (auto ts = entry.find("timestamp"); ts != entry.end() && ts->is_number())
      *ts = finite_or_null(std::round(ts->get<double>() * 1000.0));
    if (type == "local-candidate" || type == "remote-candidate") {
      if (auto id = entry.find("id"); id != entry.end() && id->is_string()) {
        std::string s = id->get<std::string>();
        // Repeated prefixes are all stripped, e.g. "RTCLocalIceCandidate_RTCLocalIceCandidate_abc"
        // becomes "abc". Local prefixes go first, then remote ones.
        strip_prefix_repeats(s, "RTCLocalIceCandidate_");
        strip_prefix_repeats(s, "RTCRemoteIceCandidate_");
        *id = s;
      }
      // A key is removed only when its value is the string unspecified in any letter case; other
      // values stay.
      for (const char* key : {"relayProtocol", "tcpType"})
        if (auto it = entry.find(key); it != entry.end() && is_unspecified(*it)) entry.erase(key);
    }
    if (type == "inbound-rtp")
      if (auto j = entry.find("jitter"); j != entry.end() && j->is_number()) *j = finite_or_null(j->get<double>() / 90000.0);
    out.push_back(std::move(entry));
  }
  // Added whenever no video inbound-rtp came through, including an empty report, so the list has a
  // video entry either way.
  if (!video_seen) {
    Json entry = Json::object();
    entry["id"] = "IT-native";
    entry["type"] = "inbound-rtp";
    entry["timestamp"] = now_unix_ms;
    add_native_keys(entry, in);
    out.push_back(std::move(entry));
  }
  return out;
}

Json native_stats_list(NativeSessionState& s) {
  rtc::StatsReport report;
  // Without a peer connection the report stays empty and the list falls back to the IT-native
  // entry.
  if (s.pc) report = s.pc->get_stats();
  StatsInputs in;
  // Without a video pipeline, the pipeline stats stay default and has_pipeline stays false, so
  // presentDiag is null.
  if (s.video) {
    in.pipeline = s.video->stats.snapshot();
    in.queue_drops = s.video->queue_drops.load();
    in.has_pipeline = true;
  }
  in.rtt_source = static_cast<RttSource>(s.rtt_source.load());
  in.codec = s.codec;
  in.flexfec = s.flexfec;
  return build_native_stats(report, in, molvex_core::now_unix_ms());
}

}  // namespace molvex_viewer
