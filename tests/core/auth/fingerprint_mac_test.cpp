/*
 * Tests how SDP text becomes a canonical fingerprint list, the MAC built over that list and a type
 * word, its verification, and reading the SDP out of JSON. sdp_fingerprints joins "algorithm
 * VALUE" entries with commas, with the algorithm lowercased, the value uppercased, duplicates
 * removed and the entries byte-sorted. fingerprint_mac and verify_fingerprint_mac both work from
 * that list, so any text that normalises to the same list gives the same MAC. A last test feeds
 * seeded random texts to the parser.
 */
#include "core/auth/fingerprint_mac.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace molvex_core::auth {
namespace {

using nlohmann::ordered_json;

// Both values are already in canonical form, so texts built from them can be compared against
// expected lists unchanged.
const std::string kFp256 = "AB:CD:EF:01";
const std::string kFp1 = "11:22";

// An entry needs the exact prefix, an algorithm in the lowercase letter, digit and hyphen class,
// one run of blanks, and a hex-and-colon value with only blanks after it. Lines break at LF, CR,
// CR LF or U+2028, and the blank run may span a line break. Sorting is by bytes: "sha-1" precedes
// "sha-256" because '1' is below '2'.
TEST(FingerprintMacTest, SdpFingerprintsTable) {
  struct Case {
    std::string sdp, list;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"v=0\r\na=fingerprint:sha-256 " + kFp256 + "\r\n", "sha-256 AB:CD:EF:01", "plain line, CR LF"},
      {"a=fingerprint:SHA-256 ab:cd:ef:01", "sha-256 AB:CD:EF:01", "end of text, cases normalised"},
      {"a=fingerprint:sha-256 ab:cd:ef:01\na=fingerprint:SHA-256 AB:CD:EF:01\n", "sha-256 AB:CD:EF:01",
       "duplicates differing in case give one entry"},
      {"a=fingerprint:sha-512 99\na=fingerprint:sha-256 88\na=fingerprint:sha-1 77\n",
       "sha-1 77,sha-256 88,sha-512 99", "byte order"},
      {"a=fingerprint:sha-256 AA \t\r\n", "sha-256 AA", "trailing blanks and tab"},
      {"a=fingerprint:sha-256\t\u3000AA\u00A0\n", "sha-256 AA", "Unicode blanks around the value"},
      {"a=fingerprint:sha-256\r\nAA:BB\r\n", "sha-256 AA:BB", "value on the next line"},
      {"a=fingerprint:sha-256 AA\u2028a=fingerprint:sha-1 BB", "sha-1 BB,sha-256 AA", "U+2028 breaks lines"},
      {"x\ra=fingerprint:sha-256 AA", "sha-256 AA", "CR alone breaks lines"},
      {" a=fingerprint:sha-256 AA\n", "", "leading blank"},
      {"a=fingerprint:sha-256 AA extra\n", "", "a further word"},
      {"a=fingerprint:sha-256 AA BB\n", "", "a second field"},
      {"a=fingerprint:sha-256AA\n", "", "no separator"},
      {"a=fingerprint:sha_256 AA\n", "", "algorithm outside its class"},
      {"a=fingerprint:sha-256 AG\n", "", "value outside its class"},
      {"a=fingerprint: AA\n", "", "no algorithm"},
      {"a=fingerprint:sha-256 \n", "", "no value"},
      {"A=fingerprint:sha-256 AA\n", "", "prefix is case-sensitive"},
      {"a=fingerprint:sha-256 AA\u0085\n", "", "NEL is not a blank"},
      {"a=fingerprint:sha-256 A\xFF\n", "", "invalid UTF-8"},
      {"", "", "empty"},
      {"v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n", "", "no fingerprint"},
  };
  for (const auto& c : cases) EXPECT_EQ(sdp_fingerprints(c.sdp), c.list) << c.why;
}

// The key holds bytes 0 through 31, so flipping bit 0 of the last byte later touches real key
// material.
TEST(FingerprintMacTest, MacBindsListAndType) {
  SessionKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  // Golden: "fm|offer|sha-256 AB:CD" under the key 00 01 .. 1f.
  const std::string sdp = "v=0\r\na=fingerprint:SHA-256 ab:cd\r\n";
  auto offer = fingerprint_mac(key, "offer", sdp);
  ASSERT_TRUE(offer);
  // This golden value pins the exact message layout and hash, so any change to either breaks this
  // line first.
  EXPECT_EQ(*offer, "19d3b4b983a92bf27acb842071697b2b7f78ae08decde9413e0af20c4bd12db3");
  auto answer = fingerprint_mac(key, "answer", sdp);
  ASSERT_TRUE(answer);
  EXPECT_NE(*offer, *answer);
  // Same fingerprints in another order: same MAC.
  const std::string a = "a=fingerprint:sha-1 " + kFp1 + "\na=fingerprint:sha-256 " + kFp256 + "\n";
  const std::string b = "a=fingerprint:sha-256 " + kFp256 + "\r\na=fingerprint:SHA-1 " + kFp1 + "\r\n";
  // Line order, line endings and algorithm case differ between a and b, but both normalise to the
  // same list and so to the same MAC.
  EXPECT_EQ(fingerprint_mac(key, "offer", a), fingerprint_mac(key, "offer", b));
  // A swapped fingerprint changes it.
  EXPECT_NE(fingerprint_mac(key, "offer", a),
            fingerprint_mac(key, "offer", "a=fingerprint:sha-1 11:23\na=fingerprint:sha-256 " + kFp256));
  SessionKey other = key;
  other[31] ^= 1;
  EXPECT_NE(fingerprint_mac(key, "offer", a), fingerprint_mac(other, "offer", a));
}

// Verification recomputes the MAC from the key, type and SDP, then compares it with the received
// hex ignoring case. A shorter or empty string fails, and so does any SDP that yields no
// fingerprint list.
TEST(FingerprintMacTest, VerifyTable) {
  SessionKey key{};
  key[5] = 9;
  const std::string sdp = "a=fingerprint:sha-256 " + kFp256 + "\n";
  const std::string mac = *fingerprint_mac(key, "answer", sdp);
  std::string upper = mac;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string type, sdp, received;
    bool ok;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"answer", sdp, mac, true, "intact"},
      {"answer", sdp, upper, true, "upper-case hex"},
      {"offer", sdp, mac, false, "other type word"},
      {"answer", sdp, mac.substr(0, 63), false, "63 characters"},
      {"answer", sdp, "", false, "empty"},
      {"answer", "a=fingerprint:sha-256 " + kFp256 + " x\n", mac, false, "only line malformed: no MAC"},
      {"answer", "v=0\n", mac, false, "no fingerprint"},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_fingerprint_mac(key, c.type, c.sdp, c.received), c.ok) << c.why;
  // With no valid entry the MAC itself is absent, which is why the malformed case above cannot
  // verify.
  EXPECT_FALSE(fingerprint_mac(key, "offer", "a=fingerprint:sha-256 " + kFp256 + " x\n"));
}

// Only a bare string or an object whose "sdp" member is a string yields text; every other shape,
// and a null pointer, gives an empty string.
TEST(FingerprintMacTest, JsonExtractSdp) {
  const std::vector<std::pair<ordered_json, std::string>> cases = {
      {"v=0", "v=0"},
      {{{"type", "offer"}, {"sdp", "v=0"}}, "v=0"},
      {{{"sdp", 5}}, ""},
      {ordered_json::object(), ""},
      {ordered_json::array({"v=0"}), ""},
      {nullptr, ""},
      {7, ""},
  };
  for (const auto& [value, sdp] : cases) EXPECT_EQ(json_extract_sdp(&value), sdp) << value.dump();
  EXPECT_EQ(json_extract_sdp(nullptr), "");
}

// Texts glued from SDP-like pieces, stray bytes and exotic blanks: the parser must never crash
// (ASan watches) and may only ever yield well-formed entries.
TEST(FingerprintMacTest, ArbitraryTextNeverBreaksTheParser) {
  const std::vector<std::string> pieces = {
      "a=fingerprint:", "sha-256", "SHA-1", " ", "\t", "\r", "\n", "\u2028", "\u3000", "\u0085", "AB:CD",
      "ab", ":", "x", "\xFF", "\xE2\x80", "=", "-", "\0"};
  // The fixed seed makes every run build the same 3000 texts. Only the upper 16 bits are returned
  // because the low bits of such a linear congruential generator repeat in short cycles.
  std::uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  // Each round is mostly a well-formed line (prefix, algorithm, blank, value, line end), every slot
  // swapped for a random piece one time in four, followed by a few random pieces.
  const std::vector<std::size_t> shape = {0, 1, 3, 10, 6};
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string sdp;
    for (int line = 0; line < 2; ++line) {
      // The first next() decides whether to swap, and the second picks the replacement piece.
      for (std::size_t slot : shape) sdp += pieces[next() % 4 == 0 ? next() % pieces.size() : slot];
      for (std::uint32_t n = next() % 4; n > 0; --n) sdp += pieces[next() % pieces.size()];
    }
    const std::string list = sdp_fingerprints(sdp);
    if (list.empty()) continue;
    ++accepted;
    // Each comma-separated entry must have a single space with a non-empty algorithm before it and
    // a non-empty value after it, each within its character class.
    std::size_t start = 0;
    for (;;) {
      std::size_t comma = list.find(',', start);
      std::string entry = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      std::size_t space = entry.find(' ');
      ASSERT_NE(space, std::string::npos) << list;
      ASSERT_GT(space, 0u) << list;
      ASSERT_LT(space + 1, entry.size()) << list;
      EXPECT_EQ(entry.substr(0, space).find_first_not_of("-0123456789abcdefghijklmnopqrstuvwxyz"),
                std::string::npos) << list;
      EXPECT_EQ(entry.substr(space + 1).find_first_not_of(":0123456789ABCDEF"), std::string::npos) << list;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  // At least 300 of 3000 rounds, one in ten, must give a non-empty list, or the loop has only
  // exercised refusals.
  EXPECT_GT(accepted, 300);  // the mix must reach the accepting paths, not only the refusals
}

}  // namespace
}  // namespace molvex_core::auth
