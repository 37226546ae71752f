#pragma once
// The receive buffer a widened socket must at least have: 1 MiB, or what net.core.rmem_max lets a
// process without CAP_NET_ADMIN have (the kernel doubles the figure it grants).
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace molvex_platform::webrtc::testing {

inline int widened_buffer_floor() {
  constexpr int kMiB = 1 << 20;
  if (geteuid() == 0) return kMiB;
  long cap = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> cap;
  return static_cast<int>(std::min<long>(kMiB, cap * 2));
}

}  // namespace molvex_platform::webrtc::testing
