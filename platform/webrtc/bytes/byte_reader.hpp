#pragma once
// Bounds-checked big-endian reading and writing of packet bytes. A read past the end sets the
// reader's failed flag and yields zeros, so a parser checks once at the end instead of before
// every field, and can never step outside the span. Shared by the RTP, FEC and SCTP parsers.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace molvex_platform::webrtc::bytes {

using Bytes = std::vector<std::byte>;
using ByteView = std::span<const std::byte>;

class ByteReader {
 public:
  explicit ByteReader(ByteView data) : data_(data) {}

  uint8_t u8() { return static_cast<uint8_t>(take(1)); }
  uint16_t u16() { return static_cast<uint16_t>(take(2)); }
  uint32_t u24() { return static_cast<uint32_t>(take(3)); }
  uint32_t u32() { return static_cast<uint32_t>(take(4)); }
  uint64_t u64() { return take(8); }
  ByteView bytes(size_t n) {
    if (!ensure(n)) return {};
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  void skip(size_t n) { bytes(n); }
  std::string text(size_t n) {
    std::string out;
    for (auto b : bytes(n)) out.push_back(std::to_integer<char>(b));
    return out;
  }

  size_t remaining() const { return failed_ ? 0 : data_.size() - pos_; }
  size_t position() const { return pos_; }
  bool ok() const { return !failed_; }
  void fail() { failed_ = true; }

 private:
  bool ensure(size_t n) {
    if (failed_ || n > data_.size() - pos_) {
      failed_ = true;
      return false;
    }
    return true;
  }
  uint64_t take(size_t n) {
    if (!ensure(n)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | std::to_integer<uint64_t>(data_[pos_ + i]);
    pos_ += n;
    return v;
  }

  ByteView data_;
  size_t pos_ = 0;
  bool failed_ = false;
};

class ByteWriter {
 public:
  explicit ByteWriter(Bytes& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(std::byte{v}); }
  void u16(uint16_t v) { put(v, 2); }
  void u24(uint32_t v) { put(v, 3); }
  void u32(uint32_t v) { put(v, 4); }
  void u64(uint64_t v) { put(v, 8); }
  void bytes(ByteView v) { out_.insert(out_.end(), v.begin(), v.end()); }
  void text(std::string_view v) {
    for (char c : v) out_.push_back(std::byte(static_cast<unsigned char>(c)));
  }
  void zeros(size_t n) { out_.insert(out_.end(), n, std::byte{0}); }
  size_t size() const { return out_.size(); }
  // Overwrites a 16-bit field already written (RTCP length words).
  void patch_u16(size_t at, uint16_t v) {
    out_[at] = std::byte(v >> 8);
    out_[at + 1] = std::byte(v & 0xff);
  }

 private:
  void put(uint64_t v, size_t n) {
    for (size_t i = n; i-- > 0;) out_.push_back(std::byte((v >> (8 * i)) & 0xff));
  }
  Bytes& out_;
};

// Big-endian stores into bytes already laid out (fixed-size headers written in place).
inline void store_u16(std::span<std::byte> out, size_t at, uint16_t v) {
  out[at] = std::byte(v >> 8);
  out[at + 1] = std::byte(v & 0xff);
}
inline void store_u32(std::span<std::byte> out, size_t at, uint32_t v) {
  store_u16(out, at, uint16_t(v >> 16));
  store_u16(out, at + 2, uint16_t(v & 0xffff));
}
inline void store_u64(std::span<std::byte> out, size_t at, uint64_t v) {
  store_u32(out, at, uint32_t(v >> 32));
  store_u32(out, at + 4, uint32_t(v & 0xffffffff));
}

}  // namespace molvex_platform::webrtc::bytes
