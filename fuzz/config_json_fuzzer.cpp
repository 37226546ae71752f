// config.json as a user or another program may have left it: read through the bounded reader,
// loaded with the settings rules, written back. The written file must load to the same settings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/json_read.hpp"
#include "core/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = molvex_core::json_read(text);
  if (!doc) return 0;
  molvex_core::Config config = molvex_core::config_from_json(*doc);
  const std::string written = molvex_core::config_serialise(config);
  auto back = molvex_core::json_read(written);
  if (!back || !back->is_object()) __builtin_trap();
  if (molvex_core::config_serialise(molvex_core::config_from_json(*back)) != written) __builtin_trap();
  return 0;
}
