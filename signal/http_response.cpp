/*
 * Parses one complete raw HTTP/1.1 response. http_read_response splits the header block at the
 * first blank line, checks the status line and builds lower-cased headers with http_parse_headers.
 * It then takes the body by chunked decoding, by Content-Length, or as everything left. parse_u64
 * is the shared overflow-checked number reader for the status, Content-Length and chunk sizes, and
 * every body path is capped at max_body.
 */
#include "signal/http_response.hpp"

#include <fmt/format.h>

#include "signal/utf8_text.hpp"

namespace molvex_signal {

namespace {

// A linear search that returns the first header with exactly this name, so the name must be given
// in lower case.
const HttpHeaders::value_type* find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& h : headers)
    if (h.first == name) return &h;
  return nullptr;
}

// Splits on runs of ASCII whitespace, so "HTTP/1.1  200 OK" gives "HTTP/1.1", "200" and "OK".
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  while (true) {
    auto b = text.find_first_not_of(kSpace);
    if (b == std::string_view::npos) break;
    text.remove_prefix(b);
    auto e = text.find_first_of(kSpace);
    words.push_back(text.substr(0, e));
    if (e == std::string_view::npos) break;
    text.remove_prefix(e);
  }
  return words;
}

// The first n characters (not bytes) of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n) {
  // Each step passes one lead byte and then every continuation byte (10xxxxxx). With n = 1 on "é!"
  // (C3 A9 21) it stops at byte 2, keeping "é".
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view text, unsigned base) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    // Refuses digits at or beyond the base, which matters for bases below 10.
    if (digit >= base) return std::nullopt;
    // Tested before multiplying: value * base + digit fits exactly when value <= (UINT64_MAX -
    // digit) / base. Sixteen hex f's are accepted; a seventeenth digit fails.
    if (value > (UINT64_MAX - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

HttpHeaders http_parse_headers(const std::vector<std::string_view>& lines) {
  HttpHeaders headers;
  for (auto line : lines) {
    auto colon = line.find(':');
    // Lines without a colon are skipped. Duplicate names are all kept, in order, and only the name
    // is lower-cased.
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(ascii_lower(trim_unicode(line.substr(0, colon))),
                         std::string(trim_unicode(line.substr(colon + 1))));
  }
  return headers;
}

std::optional<std::string> http_find_content_length(const HttpHeaders& headers) {
  // Returns the raw text of the first Content-Length; the caller parses it.
  if (const auto* h = find_header(headers, "content-length")) return h->second;
  return std::nullopt;
}

Expected<std::string, std::string> http_decode_chunked(std::string_view data, std::uint64_t max_body) {
  std::string body;
  while (true) {
    auto eol = data.find("\r\n");
    // Each round needs a size line ending in CRLF; running out of data before the zero chunk is an
    // error.
    if (data.size() < 2 || eol == std::string_view::npos) return unexpected("chunked 格式错误");
    std::string_view line = data.substr(0, eol);
    if (!is_valid_utf8(line)) return unexpected("chunked 格式错误");
    // Chunk extensions after ";" are dropped before the size is read as hex.
    line = trim_unicode(line.substr(0, line.find(';')));
    if (line.empty() || line == "+" || line == "-") return unexpected("chunked 长度无效");
    auto size = parse_u64(line, 16);
    if (!size) return unexpected("chunked 长度无效");
    // A zero-size chunk ends the body; any trailer lines after it are not read.
    if (*size == 0) return body;
    // Both checks are written as subtractions: a hostile size near 2^64 must not wrap an addition.
    if (*size > max_body || body.size() > max_body - *size) return unexpected("响应过大");
    std::string_view rest = data.substr(eol + 2);
    // The rest must hold the chunk data plus two bytes. With size 5 and rest "hello\r\n0\r\n\r\n",
    // 5 <= 12 - 2 passes.
    if (rest.size() < 2 || *size > rest.size() - 2) return unexpected("响应不完整");
    body.append(rest.substr(0, static_cast<std::size_t>(*size)));
    // Moves past the data and the two bytes that close it.
    data = rest.substr(static_cast<std::size_t>(*size) + 2);
  }
}

Expected<HttpResponse, std::string> http_read_response(std::string_view data, std::uint64_t max_body) {
  // The first blank line ends the headers; the body is whatever follows those four bytes.
  auto end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) return unexpected("响应头不完整");
  std::string_view block = data.substr(0, end);
  if (!is_valid_utf8(block)) return unexpected("响应头不是 UTF-8");
  std::vector<std::string_view> lines;
  // Splits the block on CRLF. The last line has no terminator and is pushed before the loop
  // breaks, so lines is never empty.
  for (std::string_view rest = block;;) {
    auto eol = rest.find("\r\n");
    lines.push_back(rest.substr(0, eol));
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 2);
  }
  auto words = split_words(lines.front());
  if (words.empty() || !words[0].starts_with("HTTP/1."))
    return unexpected(fmt::format("不是 HTTP 响应：{}", first_chars(lines.front(), 40)));
  if (words.size() < 2) return unexpected("状态码无效");
  auto status = parse_u64(words[1], 10);
  // Any value up to 65535 is accepted so that it fits the 16-bit field; no digit count is
  // enforced.
  if (!status || *status > 65535) return unexpected("状态码无效");

  HttpResponse response;
  response.status = static_cast<std::uint16_t>(*status);
  response.headers = http_parse_headers(std::vector<std::string_view>(lines.begin() + 1, lines.end()));
  std::string_view rest = data.substr(end + 4);
  const auto* te = find_header(response.headers, "transfer-encoding");
  // Chunked takes precedence over Content-Length. The match is a substring test on the lower-cased
  // value, so "gzip, chunked" counts.
  if (te && ascii_lower(te->second).find("chunked") != std::string::npos) {
    auto body = http_decode_chunked(rest, max_body);
    if (!body) return unexpected(body.error());
    response.body = std::move(body.value());
  } else if (auto length_text = http_find_content_length(response.headers)) {
    auto length = parse_u64(*length_text, 10);
    if (!length) return unexpected("Content-Length 无效");
    if (*length > max_body) return unexpected("响应过大");
    // A Content-Length beyond the received bytes means a truncated response; bytes past the length
    // are dropped.
    if (*length > rest.size()) return unexpected("响应不完整");
    response.body = std::string(rest.substr(0, static_cast<std::size_t>(*length)));
  } else {
    // With neither header, the body runs to the end of the connection, still capped at max_body.
    if (rest.size() > max_body) return unexpected("响应过大");
    response.body = std::string(rest);
  }
  return response;
}

}  // namespace molvex_signal
