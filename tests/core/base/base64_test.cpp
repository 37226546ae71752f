/*
 * Checks base64_encode against the RFC 4648 examples and base64_decode_lenient on loose input. The
 * decoder reads both the standard and the URL-safe alphabet, skips any other byte (blanks,
 * padding, non-ASCII) and drops trailing bits too few to make a byte. A round trip covers lengths
 * 0 to 258.
 */
#include "core/base/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using molvex_core::base64_decode_lenient;
using molvex_core::base64_encode;

// Copies decoded bytes into a string so they can be compared with readable text.
std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Base64, EncodesRfc4648Vectors) {
  struct Case {
    std::string plain, encoded;
  };
  const Case cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      // bytes that hit '+' and '/' in the standard alphabet
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded) << c.plain;
    EXPECT_EQ(as_text(base64_decode_lenient(c.encoded)), c.plain) << c.encoded;
  }
}

TEST(Base64, LenientDecodeAcceptsEverySpelling) {
  struct Case {
    const char* text;
    std::string plain;
    const char* why;
  };
  const Case cases[] = {
      {"-_-_", std::string("\xfb\xff\xbf", 3), "URL-safe alphabet"},
      {"Zm9v\r\nYmFy", "foobar", "line breaks are skipped"},
      {" Z m 9 v ", "foo", "blanks are skipped"},
      {"Zm9vYg", "foob", "missing padding"},
      {"Zm=9v=", "foo", "padding in the middle is just skipped"},
      {"Zm9v!!*YmFy\x80\xff", "foobar", "other bytes, non-ASCII included, are skipped"},
      {"Z", "", "six bits make no byte"},
      {"Zm9vY", "foo", "bits left over at the end are dropped"},
      {"====", "", "only padding"},
      {"", "", "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(as_text(base64_decode_lenient(c.text)), c.plain) << c.why;
}

TEST(Base64, RoundTripsEveryByteValueAtEveryLength) {
  std::vector<std::uint8_t> bytes;
  // i * 7 + 3 wraps through all 256 byte values because 7 is odd. Lengths 0 to 258 hit every
  // remainder mod 3 many times.
  for (int i = 0; i < 256 + 3; ++i) {
    EXPECT_EQ(base64_decode_lenient(base64_encode(bytes)), bytes) << "length " << bytes.size();
    bytes.push_back(static_cast<std::uint8_t>(i * 7 + 3));
  }
}

}  // namespace
