/*
 * Turns a SessionDescription back into text with CRLF line ends, writing every stored field and
 * attribute as it stands, in the model's order.
 */
#include "platform/webrtc/sdp/sdp_writer.hpp"

#include <fmt/format.h>

namespace molvex_platform::webrtc::sdp {
namespace {

void write_attributes(std::string& out, const std::vector<Attribute>& attributes) {
  for (const auto& a : attributes) {
    // No blank is added after the colon, so a value of " WMS" prints as "a=msid-semantic: WMS".
    if (a.value)
      fmt::format_to(std::back_inserter(out), "a={}:{}\r\n", a.key, *a.value);
    else
      fmt::format_to(std::back_inserter(out), "a={}\r\n", a.key);
  }
}

}  // namespace

std::string write_sdp(const SessionDescription& d) {
  std::string out;
  out.reserve(2048);
  // The iterator appends to out, so the direct out += below stays in order with it.
  auto it = std::back_inserter(out);
  const Origin& o = d.origin;
  // An empty session name prints as "-" so the s= line is never empty.
  fmt::format_to(it, "v=0\r\no={} {} {} {} {} {}\r\ns={}\r\n", o.username, o.session_id, o.session_version,
                 o.net_type, o.addr_type, o.address, d.session_name.empty() ? "-" : d.session_name);
  if (d.connection) fmt::format_to(it, "c={}\r\n", *d.connection);
  for (const auto& b : d.bandwidths) fmt::format_to(it, "b={}\r\n", b);
  fmt::format_to(it, "t={}\r\n", d.timing);
  write_attributes(out, d.attributes);
  for (const auto& m : d.media) {
    // Port, optional count, protocol, then formats: port 9, count 2 and formats 96 97 give
    // "m=video 9/2 UDP/TLS/RTP/SAVPF 96 97".
    fmt::format_to(it, "m={} {}", m.kind, m.port);
    if (m.port_count) fmt::format_to(it, "/{}", *m.port_count);
    fmt::format_to(it, " {}", m.protocol);
    for (const auto& f : m.formats) fmt::format_to(it, " {}", f);
    out += "\r\n";
    if (m.connection) fmt::format_to(it, "c={}\r\n", *m.connection);
    for (const auto& b : m.bandwidths) fmt::format_to(it, "b={}\r\n", b);
    write_attributes(out, m.attributes);
  }
  return out;
}

}  // namespace molvex_platform::webrtc::sdp
