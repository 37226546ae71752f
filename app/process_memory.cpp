#include "app/process_memory.hpp"

#include <cerrno>
#include <cstring>

#include <malloc.h>
#include <sys/prctl.h>

#include <fmt/format.h>

namespace molvex_app {

std::optional<std::string> limit_process_memory() {
  // Under a sanitizer's allocator mallopt does nothing and reports that; nothing to warn about.
  mallopt(M_ARENA_MAX, kMallocArenas);
  mallopt(M_MMAP_THRESHOLD, kMallocMmapThreshold);
  if (prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) return fmt::format("PR_SET_THP_DISABLE（{}）", std::strerror(errno));
  return std::nullopt;
}

}  // namespace molvex_app
