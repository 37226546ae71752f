#pragma once
// Stand-in until the key-exchange library lands with gen_temp_code; same alphabet and rule.
#include <array>
#include <string>

#include <openssl/rand.h>

#include "core/base/panic.hpp"

namespace molvex_core::pending {

inline std::string gen_temp_code() {
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::array<unsigned char, 8> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) panic("随机数生成失败");
  std::string code;
  for (unsigned char b : bytes) code.push_back(kAlphabet[b & 31]);
  return code;
}

}  // namespace molvex_core::pending
