#pragma once
// Reading H.264 parameter sets and slice headers: the RBSP and an Exp-Golomb reader over it.
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace molvex_platform::decoder::h264_bits {

// The RBSP as libavcodec sees it: emulation-prevention bytes removed, trailing zero bytes, the stop
// bit and what follows it left out. A start-code prefix inside the unit (00 00 00..02 before its
// trailing zeros) makes it unreadable: libavcodec would cut the unit there.
struct Rbsp {
  std::vector<std::uint8_t> bytes;
  std::size_t bits = 0;
};

inline std::optional<Rbsp> rbsp_of(std::span<const std::uint8_t> nal) {
  std::size_t end = nal.size();
  while (end > 1 && nal[end - 1] == 0) --end;
  Rbsp r;
  r.bytes.reserve(end);
  int zeros = 0;
  for (std::size_t i = 1; i < end; ++i) {
    const std::uint8_t b = nal[i];
    if (zeros >= 2 && b <= 3) {
      if (b != 3) return std::nullopt;
      zeros = 0;  // 00 00 03: the 03 only keeps a start code out of the data
      continue;
    }
    r.bytes.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  while (!r.bytes.empty() && r.bytes.back() == 0) r.bytes.pop_back();
  if (r.bytes.empty()) return std::nullopt;
  r.bits = r.bytes.size() * 8 - static_cast<std::size_t>(std::countr_zero(r.bytes.back())) - 1;
  return r;
}

// Exp-Golomb bit reader; any read past the stop bit, or of a value out of its range, marks it failed.
class Bits {
 public:
  explicit Bits(Rbsp rbsp) : rbsp_(std::move(rbsp)) {}
  bool ok() const { return ok_; }
  void fail() { ok_ = false; }
  std::uint32_t u(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | bit();
    return v;
  }
  std::uint32_t ue() {
    int zeros = 0;
    while (ok_ && bit() == 0) {
      if (++zeros > 31) {
        ok_ = false;
        return 0;
      }
    }
    if (zeros == 0) return 0;
    return static_cast<std::uint32_t>((std::uint64_t(1) << zeros) - 1 + u(zeros));
  }
  // A value libavcodec reads with its short reader, which is exact only up to 30.
  std::uint32_t ue31() { return at_most(ue(), 30); }
  std::uint32_t at_most(std::uint32_t v, std::uint32_t limit) {
    if (v > limit) ok_ = false;
    return v;
  }
  std::int64_t se() {
    const std::uint32_t k = ue();
    return (k & 1) ? static_cast<std::int64_t>((k + 1) / 2) : -static_cast<std::int64_t>(k / 2);
  }
  // What follows the part read, bit by bit (a header's rewriter copies it).
  std::vector<bool> rest() {
    std::vector<bool> out;
    while (pos_ < rbsp_.bits) out.push_back(bit() != 0);
    return out;
  }

 private:
  std::uint32_t bit() {
    if (pos_ >= rbsp_.bits) {
      ok_ = false;
      return 0;
    }
    const std::uint32_t b = (rbsp_.bytes[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  Rbsp rbsp_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace molvex_platform::decoder::h264_bits
