#include "core/auth/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/auth/hex.hpp"
#include "core/base/log.hpp"

namespace molvex_core::auth {
namespace {

// There is no weaker fallback: a device that cannot draw secure random numbers must not make
// codes, nonces or exponents at all.
[[noreturn]] void random_unavailable() {
  char reason[256] = "unknown";
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  log::write_line("FATAL", fmt::format("系统随机数不可用：{}", reason));
  log::flush();
  std::abort();
}

void system_fill(std::span<std::uint8_t> out) {
  // Pieces of at most 256 bytes, the kernel's limit for one getentropy call.
  constexpr std::size_t kPiece = 256;
  for (std::size_t done = 0; done < out.size();) {
    std::size_t n = std::min(kPiece, out.size() - done);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) random_unavailable();
    done += n;
  }
}

}  // namespace

const RandomSource& system_random() {
  static const RandomSource source = system_fill;
  return source;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, const RandomSource& random) {
  std::vector<std::uint8_t> out(n);
  if (n > 0) random(out);
  return out;
}

std::string gen_temp_code(const RandomSource& random) {
  std::string code;
  for (std::uint8_t b : random_bytes(8, random)) code.push_back(kTempCodeAlphabet[b & 31]);
  return code;
}

std::string gen_nonce(const RandomSource& random) { return hex_lower(random_bytes(16, random)); }

}  // namespace molvex_core::auth
