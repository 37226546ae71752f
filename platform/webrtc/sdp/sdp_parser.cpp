#include "platform/webrtc/sdp/sdp_parser.hpp"

#include <fmt/format.h>

#include "sdp_tokens.hpp"

namespace molvex_platform::webrtc::sdp {
namespace {

using namespace tokens;

// Descriptions arrive through the signalling server; a few hundred kilobytes is already far past
// any real one (Chromium's largest offers are about 10 KB), so anything bigger is refused whole.
constexpr size_t kMaxSdpBytes = 1 << 20;
constexpr size_t kMaxMediaSections = 256;
// Payload types are 0-127, so more formats than that can only be padding; Chromium writes about
// 20 formats and 150 attributes (candidates included) in its largest section.
constexpr size_t kMaxFormatsPerSection = 128;
constexpr size_t kMaxAttributesPerSection = 1024;

std::optional<SdpError> parse_origin(std::string_view value, Origin& out) {
  auto f = fields(value);
  if (f.size() != 6) return SdpError{"o= line needs 6 fields"};
  out = Origin{std::string(f[0]), std::string(f[1]), std::string(f[2]),
               std::string(f[3]), std::string(f[4]), std::string(f[5])};
  return std::nullopt;
}

std::optional<SdpError> parse_media_line(std::string_view value, MediaSection& out) {
  auto f = fields(value);
  if (f.size() < 3) return SdpError{"m= line needs media, port and protocol"};
  out.kind = std::string(f[0]);
  std::string_view port = f[1];
  if (auto slash = port.find('/'); slash != std::string_view::npos) {
    auto count = parse_uint<uint16_t>(port.substr(slash + 1), 65535);
    if (!count) return SdpError{fmt::format("m= line has a bad port count: {}", port)};
    out.port_count = *count;
    port = port.substr(0, slash);
  }
  auto p = parse_uint<uint16_t>(port, 65535);
  if (!p) return SdpError{fmt::format("m= line has a bad port: {}", port)};
  out.port = *p;
  out.protocol = std::string(f[2]);
  if (f.size() - 3 > kMaxFormatsPerSection) {
    return SdpError{fmt::format("m= line lists {} formats, more than {}", f.size() - 3, kMaxFormatsPerSection)};
  }
  for (size_t i = 3; i < f.size(); ++i) out.formats.emplace_back(f[i]);
  return std::nullopt;
}

// Key and value exactly as written (only the line end and its blanks removed): Chromium's "a=msid-semantic: WMS"
// keeps its blank, and the fingerprint check compares the very text DTLS will read.
Attribute parse_attribute(std::string_view value) {
  auto colon = value.find(':');
  if (colon == std::string_view::npos) return {std::string(value), std::nullopt};
  return {std::string(value.substr(0, colon)), std::string(value.substr(colon + 1))};
}

}  // namespace

std::variant<SessionDescription, SdpError> parse_sdp(std::string_view text) {
  if (text.size() > kMaxSdpBytes) return SdpError{"description too large"};
  SessionDescription desc;
  bool seen_version = false, seen_origin = false;
  MediaSection* section = nullptr;
  size_t line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    // Line-end blanks are dropped with the CR: "a=fingerprint:sha-256 AB:CD \r\n" means the same
    // digest to every reader.
    while (!line.empty() && (line.back() == '\r' || is_blank(line.back()))) line.remove_suffix(1);
    if (trim(line).empty()) continue;  // blank lines, including a trailing one
    if (line.size() < 2 || line[1] != '=' || !((line[0] >= 'a' && line[0] <= 'z') || (line[0] >= 'A' && line[0] <= 'Z')))
      return SdpError{fmt::format("line {} is not <type>=<value>", line_no)};
    const char type = line[0];
    const std::string_view value = line.substr(2);
    if (!seen_version) {
      if (type != 'v' || trim(value) != "0") return SdpError{"description must begin with v=0"};
      seen_version = true;
      continue;
    }
    switch (type) {
      case 'o':
        if (section || seen_origin) return SdpError{fmt::format("line {}: unexpected o= line", line_no)};
        if (auto e = parse_origin(value, desc.origin)) return *e;
        seen_origin = true;
        break;
      case 's':
        if (!section) desc.session_name = std::string(value);
        break;
      case 't':
        if (!section) desc.timing = std::string(trim(value));
        break;
      case 'c':
        (section ? section->connection : desc.connection) = std::string(trim(value));
        break;
      case 'b':
        (section ? section->bandwidths : desc.bandwidths).emplace_back(trim(value));
        break;
      case 'm': {
        if (!seen_origin) return SdpError{"m= line before the o= line"};
        if (desc.media.size() >= kMaxMediaSections) return SdpError{"too many media sections"};
        MediaSection m;
        if (auto e = parse_media_line(value, m)) return SdpError{fmt::format("line {}: {}", line_no, e->text)};
        desc.media.push_back(std::move(m));
        section = &desc.media.back();
        break;
      }
      case 'a': {
        auto a = parse_attribute(value);
        if (trim(a.key).empty()) return SdpError{fmt::format("line {}: attribute without a name", line_no)};
        auto& attributes = section ? section->attributes : desc.attributes;
        if (attributes.size() >= kMaxAttributesPerSection) {
          return SdpError{fmt::format("line {}: more than {} attributes in one section", line_no, kMaxAttributesPerSection)};
        }
        attributes.push_back(std::move(a));
        break;
      }
      default:
        break;  // i=, u=, e=, p=, z=, k=, r= and unknown types carry nothing we use
    }
  }
  if (!seen_version) return SdpError{"empty description"};
  if (!seen_origin) return SdpError{"description has no o= line"};
  return desc;
}

}  // namespace molvex_platform::webrtc::sdp
