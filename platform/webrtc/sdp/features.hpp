#pragma once
// What we offer and what each feature switches on. The SDP writer reads these tables to write
// offers and answers; the pipeline builder reads the negotiated result, so the description and
// the behaviour cannot drift apart.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace molvex_platform::webrtc::sdp {

namespace ext_uri {
inline constexpr std::string_view kMid = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view kRtpStreamId = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr std::string_view kRepairedRtpStreamId = "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
inline constexpr std::string_view kTransportWideCc =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
}  // namespace ext_uri

struct ExtensionSpec {
  uint8_t id;
  std::string_view uri;
};
// The ids we offer; an answer reuses the offerer's ids.
inline constexpr std::array<ExtensionSpec, 4> kVideoExtensions{{
    {1, ext_uri::kMid},
    {2, ext_uri::kRtpStreamId},
    {3, ext_uri::kRepairedRtpStreamId},
    {4, ext_uri::kTransportWideCc},
}};

struct FeedbackSpec {
  std::string_view type;
  std::string_view param;
};
// In this order on every video codec we offer or accept.
inline constexpr std::array<FeedbackSpec, 4> kVideoFeedback{{
    {"ccm", "fir"},
    {"nack", ""},
    {"nack", "pli"},
    {"transport-cc", ""},
}};

// A codec as registered: matched against a peer's by name, clock rate and fmtp, never by number.
struct CodecSpec {
  std::string name;  // "H264", "VP8", "flexfec-03"
  uint32_t clock_rate = 90000;
  std::string fmtp;  // empty when none
  uint8_t payload_type = 0;  // used when we write the offer
};

inline constexpr uint8_t kH264PayloadType = 102;
inline constexpr uint8_t kVp8PayloadType = 96;
inline constexpr uint8_t kFlexfecPayloadType = 118;
inline constexpr uint32_t kFlexfecRepairWindowUs = 10000000;

// Constrained Baseline level 3.1, FU-A and STAP-A allowed (RFC 6184 packetization mode 1).
CodecSpec h264_codec();
CodecSpec vp8_codec();
CodecSpec flexfec_codec();

inline constexpr uint16_t kSctpPort = 5000;
inline constexpr uint32_t kMaxMessageSize = 262144;

struct FecParams {
  uint32_t media_packets = 5;   // N media packets per protection group
  uint32_t repair_packets = 2;  // M repair packets after them
};

// What we are willing to do on a video section. `flexfec` on the receiving side means a FEC
// receiver exists; on the sending side that a FEC encoder will run.
struct VideoFeatures {
  bool nack = true;
  bool pli = true;
  bool fir = true;
  bool transport_cc = true;
  std::optional<FecParams> flexfec;
};

// What an offer/answer exchange agreed for the video section, from our side's point of view.
// Built only from both descriptions: the pipeline switches on exactly these.
struct NegotiatedVideo {
  std::string mid;
  CodecSpec codec;                      // with the agreed payload type
  std::optional<uint8_t> fec_payload_type;  // FlexFEC-03 accepted by both sides
  bool send = false;                    // we send media on this section
  bool receive = false;                 // we receive media on it
  bool nack = false, pli = false, fir = false, transport_cc = false;
  std::optional<uint8_t> mid_ext;       // negotiated extension ids
  std::optional<uint8_t> twcc_ext;
  uint32_t local_ssrc = 0, local_fec_ssrc = 0;    // ours, 0 when not sending (or no FEC)
  uint32_t remote_ssrc = 0, remote_fec_ssrc = 0;  // the peer's, from its a=ssrc lines when given
};

struct NegotiatedData {
  std::string mid;
  uint16_t remote_sctp_port = kSctpPort;
  uint32_t remote_max_message_size = 65536;  // RFC 8841 default when the attribute is absent
};

}  // namespace molvex_platform::webrtc::sdp
