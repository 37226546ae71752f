#pragma once
// Reads big-endian fields from bytes that came from the peer. Every read checks the length first;
// after a failed read ok() stays false and every later read yields zero, so a parser checks once.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace molvex_platform::webrtc {

class DcepReader {
 public:
  explicit DcepReader(std::span<const std::byte> data) : data_(data) {}
  bool ok() const { return ok_; }
  std::size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }

  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
  std::string text(std::size_t n) {
    if (!ok_ || n > data_.size() - pos_) {
      ok_ = false;
      return {};
    }
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(data_[pos_ + i]);
    pos_ += n;
    return out;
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

}  // namespace molvex_platform::webrtc
