#pragma once
// A session description as written on the wire: the parser fills it, the writer prints it.
// Attributes stay as (key, optional value) in their written order, so a check that reads the
// parse (the fingerprint coverage check) sees exactly what DTLS will later enforce.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace molvex_platform::webrtc::sdp {

enum class SdpType { offer, answer };
std::string_view to_string(SdpType type);

struct Attribute {
  std::string key;
  std::optional<std::string> value;  // absent for flag attributes such as a=rtcp-mux
};

struct Origin {
  std::string username = "-";
  std::string session_id = "0";
  std::string session_version = "2";
  std::string net_type = "IN";
  std::string addr_type = "IP4";
  std::string address = "127.0.0.1";
};

struct MediaSection {
  std::string kind;                  // "video", "audio", "application" or anything a peer wrote
  uint16_t port = 9;                 // 0 marks a rejected section (see rejected())
  std::optional<uint16_t> port_count;
  std::string protocol;              // "UDP/TLS/RTP/SAVPF", "UDP/DTLS/SCTP", ...
  std::vector<std::string> formats;  // payload types, or "webrtc-datachannel"
  std::optional<std::string> connection;  // c= value
  std::vector<std::string> bandwidths;    // b= values, e.g. "AS:500"
  std::vector<Attribute> attributes;

  // Port 0 rejects a section, except with a=bundle-only (RFC 8843 section 7.2): such a section
  // rides the BUNDLE transport, as Firefox and max-bundle offers write it.
  bool rejected() const { return port == 0 && !has("bundle-only"); }
  // The first value of `key` (an empty view for a flag attribute), or none.
  std::optional<std::string_view> find(std::string_view key) const;
  bool has(std::string_view key) const { return find(key).has_value(); }
  // Every value of `key` in written order (flags give empty views).
  std::vector<std::string_view> all(std::string_view key) const;
  void add(std::string key, std::optional<std::string> value = std::nullopt);
};

struct SessionDescription {
  Origin origin;
  std::string session_name = "-";
  std::string timing = "0 0";
  std::optional<std::string> connection;
  std::vector<std::string> bandwidths;
  std::vector<Attribute> attributes;  // session level
  std::vector<MediaSection> media;

  std::optional<std::string_view> find(std::string_view key) const;
  std::vector<std::string_view> all(std::string_view key) const;
  void add(std::string key, std::optional<std::string> value = std::nullopt);
};

}  // namespace molvex_platform::webrtc::sdp
