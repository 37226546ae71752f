/*
 * Builds an rtp::Bytes buffer from literal integers for test input.
 */
#pragma once
#include <cstdint>
#include <initializer_list>

#include "platform/webrtc/bytes/byte_reader.hpp"

namespace molvex_test {

inline molvex_platform::webrtc::rtp::Bytes bytes(std::initializer_list<int> values) {
  molvex_platform::webrtc::rtp::Bytes out;
  // Each value keeps only its low eight bits, so 256 becomes 0.
  for (int v : values) out.push_back(std::byte(uint8_t(v)));
  return out;
}

}  // namespace molvex_test
