#pragma once
// Typed readers over the attribute lists of a parsed description. Malformed attribute values are
// skipped, never fatal: a browser attribute we misread must not fail the whole negotiation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webrtc/sdp/session_description.hpp"

namespace molvex_platform::webrtc::sdp {

struct RtcpFeedback {
  std::string type;   // "nack", "ccm", "transport-cc", "goog-remb", ...
  std::string param;  // "pli", "fir" or empty
  bool operator==(const RtcpFeedback&) const = default;
};

struct Codec {
  uint8_t payload_type = 0;
  std::string name;  // as written: "H264", "VP8", "rtx", "flexfec-03"
  uint32_t clock_rate = 0;
  uint32_t channels = 0;
  std::string fmtp;  // text after "a=fmtp:<pt> ", empty when absent
  std::vector<RtcpFeedback> feedback;  // for this payload type and for "*"
};

struct Extmap {
  uint16_t id = 0;
  std::string uri;
  std::optional<std::string> direction;  // "sendonly" etc. from "a=extmap:1/sendonly uri"
};

struct SsrcAttribute {
  uint32_t ssrc = 0;
  std::string name;   // "cname", "msid", ...
  std::string value;  // empty when the line has no ":value"
};

struct SsrcGroup {
  std::string semantics;  // "FID", "FEC-FR", "SIM"
  std::vector<uint32_t> ssrcs;
};

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
};

struct Fingerprint {
  std::string algorithm;  // as written, e.g. "sha-256"
  std::string value;      // as written, e.g. "AB:CD:..."
};

enum class Setup { actpass, active, passive, holdconn };
enum class Direction { sendrecv, sendonly, recvonly, inactive };
std::string_view to_string(Setup setup);
std::string_view to_string(Direction direction);

// Codecs in the order of the m= line's formats; formats without an rtpmap are left out.
std::vector<Codec> codecs(const MediaSection& section);
std::vector<Extmap> extmaps(const MediaSection& section);
std::vector<SsrcAttribute> ssrc_attributes(const MediaSection& section);
std::vector<SsrcGroup> ssrc_groups(const MediaSection& section);
// Distinct SSRCs named by a=ssrc lines, in first-seen order.
std::vector<uint32_t> ssrcs(const MediaSection& section);
std::optional<std::string_view> mid(const MediaSection& section);
std::optional<uint16_t> sctp_port(const MediaSection& section);
std::optional<uint32_t> max_message_size(const MediaSection& section);
// "candidate:..." texts (without the "a="), in order; end-of-candidates is not one.
std::vector<std::string> candidates(const MediaSection& section);

// The BUNDLE group's mids, empty when the description has none.
std::vector<std::string> bundle_mids(const SessionDescription& desc);
// Media-level values win over session-level ones, as RFC 8839 and 8122 allow both.
std::optional<IceCredentials> ice_credentials(const SessionDescription& desc, size_t section_index);
std::vector<Fingerprint> fingerprints(const SessionDescription& desc, size_t section_index);
// Every well-formed fingerprint of the description, session level first: the set a peer
// certificate may match.
std::vector<Fingerprint> all_fingerprints(const SessionDescription& desc);
std::optional<Setup> setup(const SessionDescription& desc, size_t section_index);
Direction direction(const SessionDescription& desc, size_t section_index);

// The fingerprint attribute's key test (surrounding blanks ignored, ASCII case ignored), shared by
// the readers here and the application's coverage check.
bool is_fingerprint_key(std::string_view key);
std::optional<Fingerprint> parse_fingerprint(std::string_view value);

}  // namespace molvex_platform::webrtc::sdp
