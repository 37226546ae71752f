#include "signal/http_response.hpp"

#include <gtest/gtest.h>

namespace molvex_signal {
namespace {

struct Want {
  bool ok;
  std::string body_or_error;
  std::uint16_t status = 200;
};

void expect(const std::string& data, std::uint64_t max_body, const Want& want, const std::string& what) {
  auto got = http_read_response(data, max_body);
  ASSERT_EQ(got.has_value(), want.ok) << what << ": " << (got ? got->body : got.error());
  if (got) {
    EXPECT_EQ(got->body, want.body_or_error) << what;
    EXPECT_EQ(got->status, want.status) << what;
  } else {
    EXPECT_EQ(got.error(), want.body_or_error) << what;
  }
}

TEST(HttpReadResponse, Table) {
  struct Case {
    const char* what;
    std::string data;
    std::uint64_t max_body;
    Want want;
  };
  const Case cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", 10, {true, "abc"}},
      {"length with plus", "HTTP/1.1 200 OK\r\ncontent-length: +2\r\n\r\nab", 10, {true, "ab"}},
      {"first length wins", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 10, {true, "a"}},
      {"read to close", "HTTP/1.0 404 Not Found\r\nX: y\r\n\r\nrest of it", 10, {true, "rest of it", 404}},
      {"exactly max body", "HTTP/1.1 200 OK\r\n\r\n12345", 5, {true, "12345"}},
      {"one over max body", "HTTP/1.1 200 OK\r\n\r\n123456", 5, {false, "响应过大"}},
      {"length over max body", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n123456", 5, {false, "响应过大"}},
      {"length over data", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabc", 10, {false, "响应不完整"}},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 1a\r\n\r\nabc", 10, {false, "Content-Length 无效"}},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc", 10, {false, "Content-Length 无效"}},
      // 2^64 does not fit: refused as invalid rather than wrapping to 0.
      {"length 2^64", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n", 10,
       {false, "Content-Length 无效"}},
      {"length 2^64-1", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n", 10, {false, "响应过大"}},
      {"gzip then chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\nContent-Length: 1\r\n\r\n"
                            "3\r\nabc\r\n0\r\n\r\n", 10, {true, "abc"}},
      {"no header end", "HTTP/1.1 200 OK\r\nX: y\r\n", 10, {false, "响应头不完整"}},
      {"header not UTF-8", "HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n", 10, {false, "响应头不是 UTF-8"}},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u2\r\n\r\n", 10,
       {false, "不是 HTTP 响应：SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u2"}},
      {"not HTTP, clipped to 40 characters",
       "\xe4\xbd\xa0\xe5\xa5\xbd 01234567890123456789012345678901234567890123456789\r\n\r\n", 10,
       {false, "不是 HTTP 响应：\xe4\xbd\xa0\xe5\xa5\xbd 0123456789012345678901234567890123456"}},
      {"empty status line", "\r\n\r\n", 10, {false, "不是 HTTP 响应："}},
      {"no status code", "HTTP/1.1\r\n\r\n", 10, {false, "状态码无效"}},
      {"status too large", "HTTP/1.1 65536 Big\r\n\r\n", 10, {false, "状态码无效"}},
      {"status with plus", "HTTP/1.1 +204 No\r\n\r\n", 10, {true, "", 204}},
  };
  for (const auto& c : cases) expect(c.data, c.max_body, c.want, c.what);
}

TEST(HttpReadResponse, HeadersAreTrimmedLowerCasedAndKeptInOrder) {
  auto got = http_read_response("HTTP/1.1 301 Moved\r\nLocation :  /a \r\nno colon\r\nX-A: 1\r\nx-a: 2:3\r\n\r\n", 0);
  ASSERT_TRUE(got);
  HttpHeaders want{{"location", "/a"}, {"x-a", "1"}, {"x-a", "2:3"}};
  EXPECT_EQ(got->headers, want);
  EXPECT_EQ(http_find_content_length(got->headers), std::nullopt);
}

TEST(HttpDecodeChunked, Table) {
  struct Case {
    const char* what;
    std::string data;
    std::uint64_t max_body;
    bool ok;
    std::string body_or_error;
  };
  const Case cases[] = {
      {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 10, true, "abcde"},
      {"extension and case", "A;name=v\r\n0123456789\r\n+0\r\nTrailer: x\r\n", 10, true, "0123456789"},
      {"trailing CRLF not checked", "2\r\nabXY0\r\n\r\n", 10, true, "ab"},
      {"one over max", "6\r\nabcdef\r\n0\r\n\r\n", 5, false, "响应过大"},
      {"sum over max", "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", 5, false, "响应过大"},
      // Hostile sizes: an addition of body size and chunk size (or size + 2) would wrap in 64 bits.
      {"size 2^64-1", "3\r\nabc\r\nffffffffffffffff\r\nxx\r\n", UINT64_MAX, false, "响应过大"},
      {"size 2^64-2 after data", "1\r\na\r\nfffffffffffffffe\r\n\r\n", UINT64_MAX, false, "响应不完整"},
      {"size 2^64-1 small max", "ffffffffffffffff\r\n", 100, false, "响应过大"},
      {"size over 64 bits", "10000000000000000\r\n", UINT64_MAX, false, "chunked 长度无效"},
      {"data short", "5\r\nabc\r\n", 10, false, "响应不完整"},
      {"no CRLF after data", "3\r\nabc", 10, false, "响应不完整"},
      {"empty size", " ;x\r\n", 10, false, "chunked 长度无效"},
      {"lone sign", "+\r\n", 10, false, "chunked 长度无效"},
      {"not hex", "g\r\n", 10, false, "chunked 长度无效"},
      {"negative", "-1\r\n", 10, false, "chunked 长度无效"},
      {"no size line", "3", 10, false, "chunked 格式错误"},
      {"missing last chunk", "1\r\na\r\n", 10, false, "chunked 格式错误"},
      {"size line not UTF-8", "\xff\r\n", 10, false, "chunked 格式错误"},
  };
  for (const auto& c : cases) {
    auto got = http_decode_chunked(c.data, c.max_body);
    ASSERT_EQ(got.has_value(), c.ok) << c.what << ": " << (got ? got.value() : got.error());
    EXPECT_EQ(got ? got.value() : got.error(), c.body_or_error) << c.what;
  }
}

// Counted failure: every prefix of a well-formed response (the connection cut after N bytes) gives a
// clean error or, once the body is complete, the body; never a crash or a wrong body.
TEST(HttpReadResponse, EveryTruncationFailsCleanly) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x\r\nabcd\r\n2\r\nef\r\n0\r\n\r\n";
  const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef";
  for (const auto& full : {chunked, sized}) {
    for (std::size_t n = 0; n <= full.size(); ++n) {
      auto got = http_read_response(full.substr(0, n), 100);
      if (got) {
        EXPECT_EQ(got->body, "abcdef") << "cut at " << n;
      } else {
        EXPECT_FALSE(got.error().empty()) << "cut at " << n;
      }
    }
    EXPECT_TRUE(http_read_response(full, 100)) << full;
  }
}

}  // namespace
}  // namespace molvex_signal

#include <random>

#include "signal/http_url.hpp"
#include "signal/proxy.hpp"

namespace molvex_signal {
namespace {

// A cheap stand-in for a fuzzer under the sanitizers: seeded mutations of good inputs through every
// parser of outside text. Results are not checked; only that each call returns.
TEST(OutsideTextParsers, SeededMutationsNeverCrash) {
  const std::string seeds[] = {
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x\r\nabcd\r\n2\r\nef\r\n0\r\n\r\n",
      "HTTP/1.1 301 Moved\r\nLocation: //h:1/p#f\r\nContent-Length: 3\r\n\r\nabc",
      "https://[::1]:8443/a?b#c",
      "ExceptionsList : <array> {\n 0 : *.a\n}\nHTTPSEnable : 1\nHTTPSProxy : p\nHTTPSPort : 1\n",
  };
  const char alphabet[] = "\r\n:;/[]@#?+-0fF \t\xff\xc3\xa9";
  std::mt19937 rng(20261213);
  for (const auto& seed : seeds) {
    for (int round = 0; round < 4000; ++round) {
      std::string s = seed;
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !s.empty(); ++e) {
        std::size_t at = rng() % s.size();
        switch (rng() % 3) {
          case 0: s[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
          case 1: s.erase(at, 1 + rng() % 3); break;
          default: s.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
        }
      }
      (void)http_read_response(s, 1 + rng() % 16);
      (void)http_decode_chunked(s, UINT64_MAX);
      (void)http_parse_url(s);
      (void)parse_server_url(s);
      (void)mask_url_userinfo(s);
      (void)parse_host_port(s, 80);
      (void)proxy_from_scutil_text("a.b", s);
    }
  }
}

}  // namespace
}  // namespace molvex_signal
