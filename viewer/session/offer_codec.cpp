/*
 * Reads an SDP offer line by line and collects the video formats it lists, their rtpmap and fmtp
 * values, and any FlexFEC format. It then picks the first listed format this side can decode.
 * analyse_offer only collects. choose_codec walks the first m=video line's payload types in offer
 * order. It returns VP8, or H264 only when packetization-mode=1 is among its fmtp parameters. Case
 * folding is ASCII only.
 */
#include "viewer/session/offer_codec.hpp"

#include <cstdlib>


namespace molvex_viewer {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// A decimal payload type 0..255; nothing for anything else.
std::optional<std::uint8_t> payload_type(std::string_view s) {
  // At most three digits, so v stays below 1000 before the 255 check. For example, "256" is
  // refused and "007" gives 7.
  if (s.empty() || s.size() > 3) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(v);
}

// "a=rtpmap:96 VP8/90000" -> (96, "VP8/90000").
std::optional<std::pair<std::uint8_t, std::string>> attribute_value(std::string_view line, std::string_view prefix) {
  if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
  line.remove_prefix(prefix.size());
  const auto space = line.find(' ');
  // A line with no space after the payload type yields nothing; so does a payload type that is not
  // a number.
  if (space == std::string_view::npos) return std::nullopt;
  auto pt = payload_type(line.substr(0, space));
  if (!pt) return std::nullopt;
  return std::make_pair(*pt, std::string(line.substr(space + 1)));
}

std::vector<std::string_view> split_lines(std::string_view sdp) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The <= bound emits a final empty line after a trailing newline. For example, "a\r\nb\n" gives
  // "a", "b" and an empty line.
  while (start <= sdp.size()) {
    auto end = sdp.find('\n', start);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == sdp.size()) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace

OfferAnalysis analyse_offer(std::string_view sdp) {
  OfferAnalysis out;
  const auto lines = split_lines(sdp);
  bool first_video = true, in_video = false;
  for (std::string_view line : lines) {
    if (line.substr(0, 2) == "m=") {
      // Every m= line ends the current section. rtpmap and fmtp values are collected in every
      // video section, but emplace keeps the first value for each payload type.
      in_video = line.substr(0, 8) == "m=video ";
      if (in_video && first_video) {
        first_video = false;
        // m=video <port> <proto> <fmt> ...: formats from the fourth field on.
        std::size_t field = 0, pos = 2;
        while (pos <= line.size()) {
          auto space = line.find(' ', pos);
          if (space == std::string_view::npos) space = line.size();
          std::string_view token = line.substr(pos, space - pos);
          if (!token.empty()) {
            // Fields 0 to 2 are media, port and protocol. For example, "m=video 9
            // UDP/TLS/RTP/SAVPF 96 97" yields 96 and 97. Empty tokens from repeated spaces are not
            // counted.
            if (field >= 3)
              if (auto pt = payload_type(token)) out.payload_types.push_back(*pt);
            ++field;
          }
          pos = space + 1;
        }
      }
      continue;
    }
    if (!in_video) continue;
    if (auto kv = attribute_value(line, "a=rtpmap:")) out.encodings.emplace(kv->first, kv->second);
    if (auto kv = attribute_value(line, "a=fmtp:")) out.parameters.emplace(kv->first, kv->second);
  }
  // FlexFEC anywhere in the description, as offered.
  for (std::string_view line : lines) {
    auto kv = attribute_value(line, "a=rtpmap:");
    // Only the first FlexFEC rtpmap is used, matched case-insensitively. Its fmtp is searched
    // across all lines, not just its own section.
    if (!kv || lower(kv->second).rfind("flexfec-03/", 0) != 0) continue;
    OfferAnalysis::Flexfec fec{kv->first, {}};
    // The trailing space keeps the prefix for payload type 9 from matching a line for 96.
    const std::string prefix = "a=fmtp:" + std::to_string(kv->first) + " ";
    for (std::string_view l : lines) {
      if (l.substr(0, prefix.size()) == prefix) {
        fec.parameters = std::string(l.substr(prefix.size()));
        break;
      }
    }
    out.flexfec = fec;
    break;
  }
  return out;
}

std::variant<CodecChoice, std::string> choose_codec(const OfferAnalysis& offer) {
  // Offer order decides, so the first decodable format wins.
  for (std::uint8_t pt : offer.payload_types) {
    auto enc = offer.encodings.find(pt);
    // A listed type without an rtpmap is skipped.
    if (enc == offer.encodings.end()) continue;
    const std::string name = lower(enc->second);
    auto params = offer.parameters.find(pt);
    const std::string p = params == offer.parameters.end() ? std::string() : params->second;
    if (name.rfind("vp8/", 0) == 0) return CodecChoice{VideoCodec::vp8, pt, enc->second, p};
    if (name.rfind("h264/", 0) == 0) {
      std::string_view rest = p;
      while (true) {
        const auto semi = rest.find(';');
        // Each ;-separated parameter is trimmed and compared whole. For example,
        // "level-asymmetry-allowed=1; packetization-mode=1" matches on its second part. Without
        // packetization-mode=1, the H264 format is passed over.
        if (trim(rest.substr(0, semi)) == "packetization-mode=1") return CodecChoice{VideoCodec::h264, pt, enc->second, p};
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
      }
    }
  }
  return std::string("offer 里没有本机能解码的视频编码");
}

bool flexfec_enabled_from_env() {
  const char* v = std::getenv("MOLVEX_FLEXFEC");
  // FlexFEC is enabled when the variable is unset. Only a value that trims to "0" disables it, so
  // "no" leaves it on.
  if (!v) return true;
  return trim(v) != "0";
}

// Any codec other than VP8 is named H264.
std::string_view codec_name(VideoCodec codec) { return codec == VideoCodec::vp8 ? "VP8" : "H264"; }

}  // namespace molvex_viewer
