/*
 * Decides whether one of our registered codecs and a peer's rtpmap and fmtp describe the same
 * format. Name and clock rate must always agree. For H.264 the fmtp is parsed: the first two bytes
 * of profile-level-id are read as hex and classified against a profile table, and
 * packetization-mode is read and compared. VP8 and flexfec-03 ignore fmtp, and other codecs
 * compare it as exact text.
 */
#include "platform/webrtc/sdp/codec_match.hpp"

#include "sdp_tokens.hpp"

namespace molvex_platform::webrtc::sdp {
namespace {

using namespace tokens;

// Folds hex digits four bits at a time; callers pass two digits, giving 0 to 255, and any non-hex
// character fails the whole value.
std::optional<unsigned> hex_byte(std::string_view s) {
  unsigned v = 0;
  for (char c : s) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= unsigned(c - '0');
    else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
    else return std::nullopt;
  }
  return v;
}

// profile_idc and the profile_iop bit pattern ('x' = any) as RFC 6184 table 5 and libwebrtc's
// h264_profile_level_id read them.
struct ProfilePattern {
  unsigned idc;
  std::string_view iop;
  H264Profile profile;
};
constexpr ProfilePattern kProfiles[] = {
    {0x42, "x1xx0000", H264Profile::constrained_baseline},
    {0x4d, "1xxx0000", H264Profile::constrained_baseline},
    {0x58, "11xx0000", H264Profile::constrained_baseline},
    {0x42, "x0xx0000", H264Profile::baseline},
    {0x58, "10xx0000", H264Profile::baseline},
    {0x4d, "0x0x0000", H264Profile::main},
    {0x64, "00000000", H264Profile::high},
    {0x64, "00001100", H264Profile::constrained_high},
    {0xf4, "00000000", H264Profile::predictive_high_444},
};

// Pattern character 0 stands for the most significant bit. Example: iop 0xe0 is 11100000, which
// matches "x1xx0000" and so makes 42e01f constrained baseline.
bool iop_matches(unsigned iop, std::string_view pattern) {
  for (int bit = 0; bit < 8; ++bit) {
    char p = pattern[size_t(bit)];
    bool set = (iop >> (7 - bit)) & 1;
    if (p != 'x' && (p == '1') != set) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> fmtp_param(std::string_view fmtp, std::string_view key) {
  size_t pos = 0;
  // Splits on ';', trims each piece, compares the key without ASCII case and skips pieces without
  // '='. Example: "a=1; Packetization-Mode = 1" with key "packetization-mode" gives "1".
  while (pos <= fmtp.size()) {
    size_t end = fmtp.find(';', pos);
    if (end == std::string_view::npos) end = fmtp.size();
    auto piece = trim(fmtp.substr(pos, end - pos));
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && iequals(trim(piece.substr(0, eq)), key)) return trim(piece.substr(eq + 1));
    pos = end + 1;
  }
  return std::nullopt;
}

H264Profile h264_profile(std::string_view fmtp) {
  std::string_view id = fmtp_param(fmtp, "profile-level-id").value_or("42000a");
  if (id.size() != 6) return H264Profile::unknown;
  auto idc = hex_byte(id.substr(0, 2));
  auto iop = hex_byte(id.substr(2, 2));
  // The level byte must be valid hex too, though it never takes part in matching.
  if (!idc || !iop || !hex_byte(id.substr(4, 2))) return H264Profile::unknown;
  for (const auto& p : kProfiles)
    if (p.idc == *idc && iop_matches(*iop, p.iop)) return p.profile;
  return H264Profile::unknown;
}

unsigned h264_packetization_mode(std::string_view fmtp) {
  auto v = fmtp_param(fmtp, "packetization-mode");
  if (!v) return 0;
  return parse_uint<unsigned>(*v, 2).value_or(99);  // an unreadable mode matches nothing we register
}

bool codec_matches(const CodecSpec& ours, const Codec& theirs) {
  if (!iequals(ours.name, theirs.name) || ours.clock_rate != theirs.clock_rate) return false;
  if (iequals(ours.name, "H264")) {
    // An unknown profile on our side never matches, even when the peer's profile is unknown too.
    auto profile = h264_profile(ours.fmtp);
    return profile != H264Profile::unknown && profile == h264_profile(theirs.fmtp) &&
           h264_packetization_mode(ours.fmtp) == h264_packetization_mode(theirs.fmtp);
  }
  // fmtp is ignored for these, so a flexfec-03 with another repair-window still matches.
  if (iequals(ours.name, "VP8") || iequals(ours.name, "flexfec-03")) return true;
  // The text must be equal, so the same parameters in another order do not match.
  return ours.fmtp == theirs.fmtp;
}

std::optional<Codec> find_matching_codec(const CodecSpec& ours, const std::vector<Codec>& offered) {
  for (const auto& c : offered)
    if (codec_matches(ours, c)) return c;
  return std::nullopt;
}

}  // namespace molvex_platform::webrtc::sdp
