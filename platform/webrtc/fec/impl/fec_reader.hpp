#pragma once
// Big-endian reads over a peer's packet bytes. Every read checks the length first; after a failed
// read ok() stays false and later reads yield zero, so a parser checks once at the end.
#include <cstddef>
#include <cstdint>
#include <span>

namespace molvex_platform::webrtc::fec {

class FecReader {
 public:
  explicit FecReader(std::span<const std::byte> data) : data_(data) {}
  bool ok() const { return ok_; }
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }

  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
  std::uint64_t u64() { return take(8); }
  void skip(std::size_t n) {
    if (!ok_ || n > data_.size() - pos_) {
      ok_ = false;
      return;
    }
    pos_ += n;
  }
  // The byte at the cursor without moving it; 0 past the end (and ok() false).
  std::uint8_t peek() {
    if (!ok_ || pos_ >= data_.size()) {
      ok_ = false;
      return 0;
    }
    return std::to_integer<std::uint8_t>(data_[pos_]);
  }

 private:
  std::uint64_t take(std::size_t n) {
    if (!ok_ || n > data_.size() - pos_) {
      ok_ = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | std::to_integer<std::uint8_t>(data_[pos_ + i]);
    pos_ += n;
    return v;
  }

  std::span<const std::byte> data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

inline void put_u16(std::span<std::byte> out, std::size_t at, std::uint16_t v) {
  out[at] = std::byte(v >> 8);
  out[at + 1] = std::byte(v & 0xff);
}

inline void put_u32(std::span<std::byte> out, std::size_t at, std::uint32_t v) {
  put_u16(out, at, static_cast<std::uint16_t>(v >> 16));
  put_u16(out, at + 2, static_cast<std::uint16_t>(v & 0xffff));
}

inline void put_u64(std::span<std::byte> out, std::size_t at, std::uint64_t v) {
  put_u32(out, at, static_cast<std::uint32_t>(v >> 32));
  put_u32(out, at + 4, static_cast<std::uint32_t>(v & 0xffffffff));
}

}  // namespace molvex_platform::webrtc::fec
