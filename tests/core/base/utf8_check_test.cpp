/*
 * Table test of is_valid_utf8. The accepted cases cover empty input, an embedded NUL, each
 * encoding length and the highest code point. The refused cases cover stray continuation bytes,
 * overlong forms, surrogates, values above U+10FFFF, invalid lead bytes, and sequences cut short
 * at the end or before ASCII.
 */
#include "core/base/utf8_check.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8Check, AcceptsWellFormedAndRefusesIllFormed) {
  struct Case {
    std::string text;
    bool valid;
    const char* why;
  };
  const Case cases[] = {
      {"", true, "empty"},
      {"plain ascii", true, "ASCII"},
      {std::string("a\0b", 3), true, "NUL is a character"},
      {"密码 ✓ 𝄞", true, "two, three and four byte forms"},
      {"\xF4\x8F\xBF\xBF", true, "U+10FFFF"},
      {"\xEF\xBB\xBF", true, "BOM"},
      {"\x80", false, "lone continuation byte"},
      {"\xC0\xAF", false, "overlong slash"},
      {"\xE0\x80\xAF", false, "overlong three-byte form"},
      {"\xED\xA0\x80", false, "surrogate U+D800"},
      {"\xF4\x90\x80\x80", false, "above U+10FFFF"},
      {"\xF5\x80\x80\x80", false, "lead byte F5"},
      {"\xE5\xAF", false, "truncated at the end"},
      {"\xE5\xAF" "a", false, "truncated before ASCII"},
      {"\xFF\xFE", false, "bytes never in UTF-8"},
  };
  // The why text names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(molvex_core::is_valid_utf8(c.text), c.valid) << c.why;
}

}  // namespace
