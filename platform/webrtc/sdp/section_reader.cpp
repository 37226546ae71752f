#include "platform/webrtc/sdp/section_reader.hpp"

#include <algorithm>

#include "sdp_tokens.hpp"

namespace molvex_platform::webrtc::sdp {
namespace {

using namespace tokens;

std::optional<uint32_t> parse_ssrc(std::string_view s) { return parse_uint<uint32_t>(s, 0xffffffffu); }

}  // namespace

std::string_view to_string(Setup setup) {
  switch (setup) {
    case Setup::actpass: return "actpass";
    case Setup::active: return "active";
    case Setup::passive: return "passive";
    case Setup::holdconn: return "holdconn";
  }
  return "actpass";
}

std::string_view to_string(Direction direction) {
  switch (direction) {
    case Direction::sendrecv: return "sendrecv";
    case Direction::sendonly: return "sendonly";
    case Direction::recvonly: return "recvonly";
    case Direction::inactive: return "inactive";
  }
  return "sendrecv";
}

std::vector<Codec> codecs(const MediaSection& section) {
  std::vector<Codec> out;
  for (const auto& format : section.formats) {
    auto pt = parse_pt(format);
    if (!pt) continue;
    if (std::any_of(out.begin(), out.end(), [&](const Codec& c) { return c.payload_type == *pt; })) continue;
    Codec codec;
    codec.payload_type = *pt;
    bool mapped = false;
    for (const auto& a : section.attributes) {
      if (!a.value) continue;
      auto [head, rest] = head_rest(*a.value);
      const bool mine = parse_pt(head) == pt;
      if (a.key == "rtpmap" && mine && !mapped) {
        // "H264/90000" or "opus/48000/2"
        auto s1 = rest.find('/');
        if (s1 == std::string_view::npos || s1 == 0) continue;
        auto rate_text = rest.substr(s1 + 1);
        auto s2 = rate_text.find('/');
        auto rate = parse_uint<uint32_t>(rate_text.substr(0, s2), 0xffffffffu);
        if (!rate) continue;
        if (s2 != std::string_view::npos) {
          auto ch = parse_uint<uint32_t>(rate_text.substr(s2 + 1), 255);
          if (!ch) continue;
          codec.channels = *ch;
        }
        codec.name = std::string(rest.substr(0, s1));
        codec.clock_rate = *rate;
        mapped = true;
      } else if (a.key == "fmtp" && mine && codec.fmtp.empty()) {
        codec.fmtp = std::string(rest);
      } else if (a.key == "rtcp-fb" && (mine || head == "*")) {
        auto [type, param] = head_rest(rest);
        if (type.empty()) continue;
        RtcpFeedback fb{std::string(type), std::string(param)};
        if (std::find(codec.feedback.begin(), codec.feedback.end(), fb) == codec.feedback.end())
          codec.feedback.push_back(std::move(fb));
      }
    }
    if (mapped) out.push_back(std::move(codec));
  }
  return out;
}

std::vector<Extmap> extmaps(const MediaSection& section) {
  std::vector<Extmap> out;
  for (auto value : section.all("extmap")) {
    auto f = fields(value);
    if (f.size() < 2) continue;
    Extmap e;
    std::string_view id_text = f[0];
    if (auto slash = id_text.find('/'); slash != std::string_view::npos) {
      e.direction = std::string(id_text.substr(slash + 1));
      id_text = id_text.substr(0, slash);
    }
    // One-byte ids are 1-14, two-byte ids 1-255 (RFC 8285); 0 and 15 are reserved.
    auto id = parse_uint<uint16_t>(id_text, 255);
    if (!id || *id == 0 || *id == 15) continue;
    e.id = *id;
    e.uri = std::string(f[1]);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<SsrcAttribute> ssrc_attributes(const MediaSection& section) {
  std::vector<SsrcAttribute> out;
  for (auto value : section.all("ssrc")) {
    auto [head, rest] = head_rest(value);
    auto ssrc = parse_ssrc(head);
    if (!ssrc || rest.empty()) continue;
    auto colon = rest.find(':');
    SsrcAttribute s{*ssrc, std::string(rest.substr(0, colon)), {}};
    if (colon != std::string_view::npos) s.value = std::string(rest.substr(colon + 1));
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<SsrcGroup> ssrc_groups(const MediaSection& section) {
  std::vector<SsrcGroup> out;
  for (auto value : section.all("ssrc-group")) {
    auto f = fields(value);
    if (f.size() < 2) continue;
    SsrcGroup g{std::string(f[0]), {}};
    bool ok = true;
    for (size_t i = 1; i < f.size() && ok; ++i) {
      auto s = parse_ssrc(f[i]);
      if (s) g.ssrcs.push_back(*s);
      ok = s.has_value();
    }
    if (ok) out.push_back(std::move(g));
  }
  return out;
}

std::vector<uint32_t> ssrcs(const MediaSection& section) {
  std::vector<uint32_t> out;
  for (const auto& a : ssrc_attributes(section))
    if (std::find(out.begin(), out.end(), a.ssrc) == out.end()) out.push_back(a.ssrc);
  return out;
}

std::optional<std::string_view> mid(const MediaSection& section) {
  if (auto v = section.find("mid")) return trim(*v);
  return std::nullopt;
}

std::optional<uint16_t> sctp_port(const MediaSection& section) {
  if (auto v = section.find("sctp-port")) return parse_uint<uint16_t>(trim(*v), 65535);
  // Old drafts: "a=sctpmap:5000 webrtc-datachannel 1024"
  if (auto v = section.find("sctpmap")) return parse_uint<uint16_t>(head_rest(*v).first, 65535);
  return std::nullopt;
}

std::optional<uint32_t> max_message_size(const MediaSection& section) {
  if (auto v = section.find("max-message-size")) return parse_uint<uint32_t>(trim(*v), 0xffffffffu);
  return std::nullopt;
}

std::vector<std::string> candidates(const MediaSection& section) {
  std::vector<std::string> out;
  for (auto v : section.all("candidate")) out.push_back("candidate:" + std::string(v));
  return out;
}

std::vector<std::string> bundle_mids(const SessionDescription& desc) {
  for (auto value : desc.all("group")) {
    auto f = fields(value);
    if (f.empty() || f[0] != "BUNDLE") continue;
    return std::vector<std::string>(f.begin() + 1, f.end());
  }
  return {};
}

std::optional<IceCredentials> ice_credentials(const SessionDescription& desc, size_t index) {
  std::optional<std::string_view> ufrag, pwd;
  if (index < desc.media.size()) {
    ufrag = desc.media[index].find("ice-ufrag");
    pwd = desc.media[index].find("ice-pwd");
  }
  if (!ufrag) ufrag = desc.find("ice-ufrag");
  if (!pwd) pwd = desc.find("ice-pwd");
  if (!ufrag || !pwd || trim(*ufrag).empty() || trim(*pwd).empty()) return std::nullopt;
  return IceCredentials{std::string(trim(*ufrag)), std::string(trim(*pwd))};
}

bool is_fingerprint_key(std::string_view key) { return iequals(trim(key), "fingerprint"); }

std::optional<Fingerprint> parse_fingerprint(std::string_view value) {
  auto f = fields(value);
  if (f.size() != 2) return std::nullopt;
  return Fingerprint{std::string(f[0]), std::string(f[1])};
}

std::vector<Fingerprint> fingerprints(const SessionDescription& desc, size_t index) {
  auto collect = [](const std::vector<Attribute>& attributes) {
    std::vector<Fingerprint> out;
    for (const auto& a : attributes) {
      if (!is_fingerprint_key(a.key) || !a.value) continue;
      if (auto fp = parse_fingerprint(*a.value)) out.push_back(std::move(*fp));
    }
    return out;
  };
  if (index < desc.media.size()) {
    auto media = collect(desc.media[index].attributes);
    if (!media.empty()) return media;
  }
  return collect(desc.attributes);
}

std::vector<Fingerprint> all_fingerprints(const SessionDescription& desc) {
  std::vector<Fingerprint> out;
  auto collect = [&](const std::vector<Attribute>& attributes) {
    for (const auto& a : attributes) {
      if (!is_fingerprint_key(a.key) || !a.value) continue;
      if (auto fp = parse_fingerprint(*a.value)) out.push_back(std::move(*fp));
    }
  };
  collect(desc.attributes);
  for (const auto& m : desc.media) collect(m.attributes);
  return out;
}

std::optional<Setup> setup(const SessionDescription& desc, size_t index) {
  std::optional<std::string_view> v;
  if (index < desc.media.size()) v = desc.media[index].find("setup");
  if (!v) v = desc.find("setup");
  if (!v) return std::nullopt;
  auto t = trim(*v);
  if (t == "actpass") return Setup::actpass;
  if (t == "active") return Setup::active;
  if (t == "passive") return Setup::passive;
  if (t == "holdconn") return Setup::holdconn;
  return std::nullopt;
}

Direction direction(const SessionDescription& desc, size_t index) {
  auto pick = [](const std::vector<Attribute>& attributes) -> std::optional<Direction> {
    for (const auto& a : attributes) {
      if (a.value) continue;
      if (a.key == "sendrecv") return Direction::sendrecv;
      if (a.key == "sendonly") return Direction::sendonly;
      if (a.key == "recvonly") return Direction::recvonly;
      if (a.key == "inactive") return Direction::inactive;
    }
    return std::nullopt;
  };
  if (index < desc.media.size())
    if (auto d = pick(desc.media[index].attributes)) return *d;
  return pick(desc.attributes).value_or(Direction::sendrecv);
}

}  // namespace molvex_platform::webrtc::sdp
