#pragma once
// Small text scanners shared by the SDP parser, the attribute readers and the negotiation.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace molvex_platform::webrtc::sdp::tokens {

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_blank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Fields separated by runs of spaces or tabs; browsers occasionally double a space.
inline std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !is_blank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Splits at the first run of blanks: ("102", "H264/90000").
inline std::pair<std::string_view, std::string_view> head_rest(std::string_view s) {
  s = trim(s);
  size_t i = 0;
  while (i < s.size() && !is_blank(s[i])) ++i;
  return {s.substr(0, i), trim(s.substr(i))};
}

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

inline std::string to_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

// Decimal digits only (no sign, no blanks), within [0, max].
template <typename T>
std::optional<T> parse_uint(std::string_view s, uint64_t max) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > max) return std::nullopt;
  return static_cast<T>(v);
}

inline std::optional<uint8_t> parse_pt(std::string_view s) { return parse_uint<uint8_t>(s, 127); }

}  // namespace molvex_platform::webrtc::sdp::tokens
