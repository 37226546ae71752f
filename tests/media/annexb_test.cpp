/*
 * Tests conversion of length-prefixed H.264 units into start-code form. Each big-endian length
 * field of n bytes becomes a four-byte 0 0 0 1 start code in front of its payload, and the result
 * is appended to the output buffer. The result is false for lengths that run past the end, zero
 * lengths, or length sizes 0 and 5.
 */
#include "media/annexb.hpp"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(AvccToAnnexb, Table) {
  struct Case {
    const char* what;
    Bytes in;
    int n;
    bool ok;
    Bytes out;
  };
  // On failure, units already converted stay in the output: the trailing-byte case keeps its first
  // unit. In the 3-byte case, 0 1 0 reads as 256, which runs past the one payload byte.
  const Case cases[] = {
      {"one unit", {0, 0, 0, 2, 0xAA, 0xBB}, 4, true, {0, 0, 0, 1, 0xAA, 0xBB}},
      {"length past the end", {0, 0, 0, 3, 0xAA, 0xBB}, 4, false, {}},
      {"trailing byte shorter than a length field", {0, 0, 0, 2, 0xAA, 0xBB, 0}, 4, false, {0, 0, 0, 1, 0xAA, 0xBB}},
      {"zero length", {0, 0, 0, 0, 0xAA}, 4, false, {}},
      {"length size 0", {0, 0, 0, 2, 0xAA, 0xBB}, 0, false, {}},
      {"length size 5", {0, 0, 0, 0, 2, 0xAA, 0xBB}, 5, false, {}},
      {"empty buffer", {}, 4, true, {}},
      {"two units, 2-byte lengths", {0, 1, 0x65, 0, 2, 0x41, 0x42}, 2, true, {0, 0, 0, 1, 0x65, 0, 0, 0, 1, 0x41, 0x42}},
      {"1-byte lengths", {1, 0x09, 1, 0x0C}, 1, true, {0, 0, 0, 1, 0x09, 0, 0, 0, 1, 0x0C}},
      {"big-endian 3-byte length", {0, 1, 0, 0xEE}, 3, false, {}},
  };
  for (const auto& c : cases) {
    Bytes out;
    EXPECT_EQ(molvex_media::avcc_to_annexb(c.in, c.n, out), c.ok) << c.what;
    EXPECT_EQ(out, c.out) << c.what;
  }
}

// Existing bytes in the output are kept and the new units follow them.
TEST(AvccToAnnexb, AppendsToWhatIsThere) {
  Bytes out{0, 0, 0, 1, 0x67};
  Bytes in{0, 0, 0, 1, 0x65};
  EXPECT_TRUE(molvex_media::avcc_to_annexb(in, 4, out));
  EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x65}));
}

}  // namespace
