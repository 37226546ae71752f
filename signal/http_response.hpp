#pragma once
// Reading one HTTP/1.1 response that was read to the end of the connection.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "signal/expected.hpp"

namespace molvex_signal {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;  // names lower case, both trimmed

struct HttpResponse {
  std::uint16_t status = 0;
  HttpHeaders headers;
  std::string body;
};

Expected<HttpResponse, std::string> http_read_response(std::string_view data, std::uint64_t max_body);
HttpHeaders http_parse_headers(const std::vector<std::string_view>& lines);
std::optional<std::string> http_find_content_length(const HttpHeaders& headers);
Expected<std::string, std::string> http_decode_chunked(std::string_view data, std::uint64_t max_body);

// Unsigned decimal or hexadecimal with an optional leading "+", nothing on overflow of 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text, unsigned base);

}  // namespace molvex_signal
