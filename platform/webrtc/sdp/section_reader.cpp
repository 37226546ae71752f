/*
 * Turns a parsed description's raw attribute lists into typed values: codecs with their rtpmap,
 * fmtp and feedback, header extensions, SSRC lines and groups, mids, SCTP values, candidates, and
 * the ICE, fingerprint, setup and direction values. Each reader scans the attributes again on
 * every call and keeps no state; malformed values are skipped, not reported. Readers given a
 * section index look in that section first and fall back to the session attributes, and an index
 * past the last section reads the session level alone.
 */
#include "platform/webrtc/sdp/section_reader.hpp"

#include <algorithm>
#include <array>

#include "sdp_tokens.hpp"

namespace molvex_platform::webrtc::sdp {
namespace {

using namespace tokens;

constexpr size_t kMaxFeedbackPerCodec = 32;

std::optional<uint32_t> parse_ssrc(std::string_view s) { return parse_uint<uint32_t>(s, 0xffffffffu); }

}  // namespace

std::string_view to_string(Setup setup) {
  switch (setup) {
    case Setup::actpass: return "actpass";
    case Setup::active: return "active";
    case Setup::passive: return "passive";
    case Setup::holdconn: return "holdconn";
  }
  // A value outside the four enumerators prints as actpass.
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
  // One pass over the attributes indexes them by payload type, one over the formats builds the
  // list: a padded description with thousands of formats costs linear time, not formats x lines.
  struct ByType {
    // Set only once an rtpmap line parses fully; later rtpmap lines for the same type are ignored.
    const Attribute* rtpmap = nullptr;  // the first well-formed one
    std::string_view name;
    uint32_t clock_rate = 0, channels = 0;
    std::string_view fmtp;
    // Each entry keeps its attribute index so it can be merged with the "*" lines in written
    // order.
    std::vector<std::pair<size_t, RtcpFeedback>> feedback;  // (attribute index, feedback)
  };
  // One slot per payload type 0-127; parse_pt rejects anything above 127, so every index stays in
  // range.
  std::array<ByType, 128> by_type;
  std::vector<std::pair<size_t, RtcpFeedback>> any_type;  // "a=rtcp-fb:* ..."
  for (size_t i = 0; i < section.attributes.size(); ++i) {
    const Attribute& a = section.attributes[i];
    if (!a.value) continue;
    const bool rtpmap = a.key == "rtpmap", fmtp = a.key == "fmtp", feedback = a.key == "rtcp-fb";
    if (!rtpmap && !fmtp && !feedback) continue;
    auto [head, rest] = head_rest(*a.value);
    auto pt = parse_pt(head);
    if (feedback) {
      // The head must be a payload type or "*": "a=rtcp-fb:200 nack" is dropped, since 200 is
      // above 127.
      if (!pt && head != "*") continue;
      // "96 nack pli" gives type "nack" and param "pli"; "96 transport-cc" gives an empty param.
      auto [type, param] = head_rest(rest);
      if (type.empty()) continue;
      (pt ? by_type[*pt].feedback : any_type).emplace_back(i, RtcpFeedback{std::string(type), std::string(param)});
      continue;
    }
    if (!pt) continue;
    ByType& t = by_type[*pt];
    if (fmtp) {
      // The first non-empty fmtp wins; an fmtp with empty text leaves the slot open for a later
      // one.
      if (t.fmtp.empty()) t.fmtp = rest;
      continue;
    }
    // A malformed rtpmap never sets the slot, so a later well-formed one can still fill it.
    if (t.rtpmap) continue;
    // "H264/90000" or "opus/48000/2"
    auto s1 = rest.find('/');
    // The codec name before the slash must not be empty.
    if (s1 == std::string_view::npos || s1 == 0) continue;
    auto rate_text = rest.substr(s1 + 1);
    auto s2 = rate_text.find('/');
    // "opus/48000/2" gives rate_text "48000/2", rate 48000 and channels 2; a channel count above
    // 255 or not a number discards the whole line.
    auto rate = parse_uint<uint32_t>(rate_text.substr(0, s2), 0xffffffffu);
    if (!rate) continue;
    uint32_t channels = 0;
    if (s2 != std::string_view::npos) {
      auto ch = parse_uint<uint32_t>(rate_text.substr(s2 + 1), 255);
      if (!ch) continue;
      channels = *ch;
    }
    t.rtpmap = &a;
    t.name = rest.substr(0, s1);
    t.clock_rate = *rate;
    t.channels = channels;
  }

  std::vector<Codec> out;
  // A payload type listed twice in the formats gives one codec, at its first position.
  std::array<bool, 128> listed{};
  for (const auto& format : section.formats) {
    auto pt = parse_pt(format);
    if (!pt || listed[*pt]) continue;
    listed[*pt] = true;
    const ByType& t = by_type[*pt];
    if (!t.rtpmap) continue;
    Codec codec;
    codec.payload_type = *pt;
    codec.name = std::string(t.name);
    codec.clock_rate = t.clock_rate;
    codec.channels = t.channels;
    codec.fmtp = std::string(t.fmtp);
    // This type's feedback and the "*" lines, merged in written order, each kind once.
    auto mine = t.feedback.cbegin();
    auto any = any_type.cbegin();
    while (mine != t.feedback.cend() || any != any_type.cend()) {
      // The list with the lower attribute index goes first, so "*" at index 3 comes before "96
      // nack" at index 5; equal type and param are kept once, and reading stops at the cap.
      const bool take_mine = any == any_type.cend() || (mine != t.feedback.cend() && mine->first < any->first);
      const RtcpFeedback& fb = take_mine ? (mine++)->second : (any++)->second;
      if (codec.feedback.size() >= kMaxFeedbackPerCodec) break;  // browsers write about five
      if (std::find(codec.feedback.begin(), codec.feedback.end(), fb) == codec.feedback.end())
        codec.feedback.push_back(fb);
    }
    out.push_back(std::move(codec));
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
    // "1/sendonly" splits into id 1 and direction "sendonly", kept as written.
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
    // A bare "a=ssrc:1234" is dropped; "1234 msid:a b" gives name "msid" and value "a b", split at
    // the first colon only, and "1234 foo" gives name "foo" with an empty value.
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
    // One unreadable SSRC drops the whole group, and a group needs semantics plus at least one
    // SSRC.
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
  // A present but malformed sctp-port gives no value without trying sctpmap.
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
  // The "candidate" key is put back in front of its value.
  for (auto v : section.all("candidate")) out.push_back("candidate:" + std::string(v));
  return out;
}

std::vector<std::string> bundle_mids(const SessionDescription& desc) {
  // Only the first group starting exactly with "BUNDLE" counts; a bare "BUNDLE" gives an empty
  // list.
  for (auto value : desc.all("group")) {
    auto f = fields(value);
    if (f.empty() || f[0] != "BUNDLE") continue;
    return std::vector<std::string>(f.begin() + 1, f.end());
  }
  return {};
}

std::optional<IceCredentials> ice_credentials(const SessionDescription& desc, size_t index) {
  std::optional<std::string_view> ufrag, pwd;
  // Each credential falls back on its own, so a media ufrag can pair with a session pwd.
  if (index < desc.media.size()) {
    ufrag = desc.media[index].find("ice-ufrag");
    pwd = desc.media[index].find("ice-pwd");
  }
  if (!ufrag) ufrag = desc.find("ice-ufrag");
  if (!pwd) pwd = desc.find("ice-pwd");
  // Values that are only blanks count as absent.
  if (!ufrag || !pwd || trim(*ufrag).empty() || trim(*pwd).empty()) return std::nullopt;
  return IceCredentials{std::string(trim(*ufrag)), std::string(trim(*pwd))};
}

// "Fingerprint " matches as well as "fingerprint".
bool is_fingerprint_key(std::string_view key) { return iequals(trim(key), "fingerprint"); }

std::optional<Fingerprint> parse_fingerprint(std::string_view value) {
  auto f = fields(value);
  // Exactly two fields: "sha-256 AB:CD" is read, while a third token drops the line.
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
  // A media-level set replaces the session one entirely; the two are never merged.
  if (index < desc.media.size()) {
    auto media = collect(desc.media[index].attributes);
    if (!media.empty()) return media;
  }
  return collect(desc.attributes);
}

std::vector<Fingerprint> all_fingerprints(const SessionDescription& desc) {
  std::vector<Fingerprint> out;
  auto collect = [&](const std::vector<Attribute>& attributes) {
    // Duplicates across levels are kept.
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
  // Unknown text gives no value without falling back: media "setup:foo" with session "active"
  // gives nullopt.
  if (t == "holdconn") return Setup::holdconn;
  return std::nullopt;
}

Direction direction(const SessionDescription& desc, size_t index) {
  auto pick = [](const std::vector<Attribute>& attributes) -> std::optional<Direction> {
    for (const auto& a : attributes) {
      // Direction attributes have no value, so "sendrecv:x" is ignored; the first direction
      // attribute in the list wins.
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
  // With no direction at either level the result is sendrecv.
  return pick(desc.attributes).value_or(Direction::sendrecv);
}

}  // namespace molvex_platform::webrtc::sdp
